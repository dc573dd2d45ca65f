"""The kit's test case with a device and a session: a session that ends
badly fails the test at teardown, even when every answer looked right."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("QUORLAN_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tools"))

from tam import testing  # noqa: E402


class _Session(testing.DeviceCase):
    end_badly = False

    def test_one_exchange(self):
        self.assertIn("ERROR_UNKNOW_REQUEST", self.send("{}"))
        if self.end_badly:
            self.session.proc.kill()  # the run ends as a crash at exit would
            self.session.proc.wait()


class DeviceCaseTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        testing.host_or_skip()

    def run_case(self, end_badly):
        case = type("Case", (_Session,), {"end_badly": end_badly})("test_one_exchange")
        result = unittest.TestResult()
        case.run(result)
        return result

    def test_a_clean_end_passes(self):
        result = self.run_case(False)
        self.assertTrue(result.wasSuccessful(), result.failures + result.errors)

    def test_a_bad_end_fails_at_teardown(self):
        result = self.run_case(True)
        self.assertEqual(len(result.failures), 1, result.errors)
        self.assertIn("quorlan-host session exited -9", result.failures[0][1])


def load_tests(loader, tests, pattern):
    # The helper case runs only inside the tests above.
    return loader.loadTestsFromTestCase(DeviceCaseTest)


if __name__ == "__main__":
    unittest.main()
