// quorlan-host serve: a device answering over HTTP, for tools and tests.
// POST /otrp delivers one message as command 0 and answers the TA's
// response; POST /ta/<taid> asks the load service (command 1) for an
// installed TA's binary. One TA runs for the server's lifetime and takes its
// commands one at a time, in the order the requests arrived; SIGINT or
// SIGTERM stops the server once the command in progress has been answered.
#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "cli.h"
#include "host/runtime.h"
#include "http_common.h"

namespace {
// Hands the TA to one request at a time, in the order the requests asked.
class ta_turns {
 public:
  // Waits for the caller's turn; false when the server stops first.
  bool take() {
    std::unique_lock<std::mutex> lock(m_);
    const unsigned long long mine = next_++;
    cv_.wait(lock, [&] { return serving_ == mine || stopping_; });
    if (serving_ != mine) {
      // Give up the turn without running: the ones behind still move on.
      abandoned_.push_back(mine);
      skip_abandoned();
      return false;
    }
    return true;
  }
  void give_back() {
    std::lock_guard<std::mutex> lock(m_);
    ++serving_;
    skip_abandoned();
    cv_.notify_all();
  }
  void stop() {
    std::lock_guard<std::mutex> lock(m_);
    stopping_ = true;
    cv_.notify_all();
  }

 private:
  void skip_abandoned() {
    for (bool moved = true; moved;) {
      moved = false;
      for (size_t i = 0; i < abandoned_.size(); ++i) {
        if (abandoned_[i] == serving_) {
          abandoned_.erase(abandoned_.begin() + static_cast<long>(i));
          ++serving_;
          moved = true;
          break;
        }
      }
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  unsigned long long next_ = 0, serving_ = 0;
  bool stopping_ = false;
  std::vector<unsigned long long> abandoned_;
};

void plain(httplib::Response &res, int status, const std::string &text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain");
}

struct serve_state {
  uint32_t heap = 0;
  bool verbose = false;
  ta_turns turns;
};

// Runs one command on the TA in its turn; false (with the HTTP answer set)
// when it could not run.
bool run_in_turn(serve_state &st, uint32_t id, const std::string &request, host_result *r,
                 httplib::Response &res) {
  if (!st.turns.take()) {
    plain(res, 503, "the device is shutting down");
    return false;
  }
  host_command cmd;
  cmd.id = id;
  cmd.heap = st.heap;
  cmd.request = request;
  std::string err;
  int rc = host_runtime_deliver(cmd, r, &err);
  st.turns.give_back();
  if (rc != 0) {
    plain(res, 500, "the command could not be delivered: " + err);
    return false;
  }
  return true;
}

void handle_otrp(serve_state &st, const httplib::Request &req, httplib::Response &res) {
  if (!http_media_type_is(req.get_header_value("Content-Type"), kOtrpMediaType)) {
    plain(res, 415, std::string("POST /otrp takes ") + kOtrpMediaType);
    return;
  }
  if (req.body.size() > kRelayMaxBody) {
    plain(res, 413, "the message is larger than the TA's " + std::to_string(kRelayMaxBody) + "-byte data area");
    return;
  }
  host_result r;
  if (!run_in_turn(st, 0, req.body, &r, res)) return;
  if (r.status == -1) {
    plain(res, 400, "the TA refused the message (status -1): it is not a JSON object");
    return;
  }
  res.status = 200;
  res.set_content(r.response, kOtrpMediaType);
}

void handle_ta(serve_state &st, const httplib::Request &req, httplib::Response &res) {
  const std::string taid = req.matches[1];
  if (taid.find('\0') != std::string::npos) {
    plain(res, 400, "a TA identifier cannot hold a NUL byte");
    return;
  }
  if (!req.body.empty()) {
    plain(res, 400, "POST /ta/<taid> takes no body");
    return;
  }
  host_result r;
  if (!run_in_turn(st, 1, taid, &r, res)) return;
  if (r.status != 0) {
    plain(res, 404, "the device holds no TA binary named " + taid);
    return;
  }
  res.status = 200;
  res.set_content(r.response, kBinaryMediaType);
}
}  // namespace

int cmd_serve(const std::vector<std::string> &args) {
  std::string dir, listen;
  long long heap = 0;
  bool verbose = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    bool takes_value = a == "--device" || a == "--listen" || a == "--heap";
    if (takes_value && i + 1 >= args.size()) return usage_error(a + " needs a value");
    if (a == "--device") {
      dir = args[++i];
    } else if (a == "--listen") {
      listen = args[++i];
    } else if (a == "--heap") {
      if (!parse_number(args[++i], 0, UINT32_MAX, &heap))
        return usage_error("--heap needs a byte count below 2^32: " + args[i]);
    } else if (a == "--verbose") {
      verbose = true;
    } else {
      return usage_error("serve: unexpected argument: " + a);
    }
  }
  if (dir.empty()) return usage_error("serve: --device DIR is required");
  if (listen.empty()) return usage_error("serve: --listen HOST:PORT is required");
  std::string host;
  int port = 0;
  if (!http_parse_listen(listen, &host, &port))
    return usage_error("serve: --listen needs HOST:PORT (PORT 0 picks a free one): " + listen);
  if (!start_ta(dir)) return EXIT_DEVICE;

  // Every thread the server starts inherits this mask; one thread waits for
  // the signals and stops the server.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  serve_state st;
  st.heap = static_cast<uint32_t>(heap);
  st.verbose = verbose;
  httplib::Server svr;
  svr.set_payload_max_length(kRelayMaxBody);
  // Answers go out at once rather than waiting for the peer's next packet.
  svr.set_tcp_nodelay(true);
  svr.Post("/otrp", [&](const httplib::Request &req, httplib::Response &res) { handle_otrp(st, req, res); });
  svr.Post(R"(/ta/([^/]+))", [&](const httplib::Request &req, httplib::Response &res) { handle_ta(st, req, res); });
  auto not_allowed = [](const httplib::Request &req, httplib::Response &res) {
    res.set_header("Allow", "POST");
    plain(res, 405, req.method + " is not served here; use POST");
  };
  const char *ours = R"(/otrp|/ta/.*)";
  svr.Get(ours, not_allowed);
  svr.Put(ours, not_allowed);
  svr.Patch(ours, not_allowed);
  svr.Delete(ours, not_allowed);
  svr.Options(ours, not_allowed);
  svr.set_error_handler([](const httplib::Request &req, httplib::Response &res) {
    if (res.status == 404 && res.body.empty()) plain(res, 404, "no such resource: " + req.path);
    if (res.status == 413 && res.body.empty())
      plain(res, 413, "the message is larger than the TA's " + std::to_string(kRelayMaxBody) + "-byte data area");
  });
  if (verbose) {
    svr.set_logger([](const httplib::Request &req, const httplib::Response &res) {
      std::fprintf(stderr, "serve: %s %s %d (%zu bytes in, %zu out)\n", req.method.c_str(), req.path.c_str(),
                   res.status, req.body.size(), res.body.size());
    });
  }

  int bound = port == 0 ? svr.bind_to_any_port(host) : (svr.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    std::fprintf(stderr, "quorlan-host: serve: cannot listen on %s: %s\n", listen.c_str(), std::strerror(errno));
    return EXIT_NETWORK;
  }
  std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::printf("serving device %s on http://%s:%d\n", dir.c_str(), shown.c_str(), bound);
  std::fflush(stdout);

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    st.turns.stop();
    svr.stop();
  });
  bool clean = svr.listen_after_bind();
  pthread_kill(waiter.native_handle(), SIGUSR1);  // no-op when a signal already came
  waiter.join();
  if (verbose) std::fprintf(stderr, "serve: stopped\n");
  return clean ? EXIT_OK : EXIT_NETWORK;
}
