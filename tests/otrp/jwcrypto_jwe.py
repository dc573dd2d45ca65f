#!/usr/bin/python3
"""JWE peer for the RSA-OAEP-256 interoperability tests, on python3-jwcrypto.

  jwcrypto_jwe.py encrypt JWK_FILE PLAINTEXT_FILE ALG ENC PLACE  -> flattened JWE on stdout
      PLACE "protected": "alg" in the protected header;
            "header": "alg" in the recipient's unprotected header.
  jwcrypto_jwe.py decrypt JWK_FILE JWE_FILE  -> plaintext on stdout
"""
import json
import sys

from jwcrypto import jwe, jwk


def main(argv):
    mode, key_file, data_file = argv[1], argv[2], argv[3]
    with open(key_file, encoding="utf-8") as f:
        key = jwk.JWK(**json.load(f))
    with open(data_file, "rb") as f:
        data = f.read()
    if mode == "encrypt":
        alg, enc, place = argv[4], argv[5], argv[6]
        if place == "protected":
            token = jwe.JWE(data, protected=json.dumps({"alg": alg, "enc": enc}), algs=[alg, enc])
            token.add_recipient(key)
        else:
            token = jwe.JWE(data, protected=json.dumps({"enc": enc}), algs=[alg, enc])
            token.add_recipient(key, header=json.dumps({"alg": alg}))
        sys.stdout.write(token.serialize())
        return 0
    if mode == "decrypt":
        token = jwe.JWE()
        token.deserialize(data.decode("utf-8"), key=key)
        sys.stdout.buffer.write(token.payload)
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
