#!/usr/bin/python3
"""Writes the seeds of the jwt_token and ta_image fuzz targets: compact JWTs
signed with the test token key and the world's TAM key, and small ELF images
(32- and 64-bit, both byte orders) signed by the world's SP key the way a TA
image is signed: the 256-byte signature of the region from the first loadable
segment to the signature is appended. Run: fuzz/make_token_image_seeds.py"""
import base64, json, os, struct
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

HERE = os.path.dirname(os.path.abspath(__file__))


def key(path):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), None)


def b64u(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def jwt(k, claims, header=None):
    h = b64u(json.dumps(header or {"alg": "RS256", "typ": "JWT"}).encode())
    p = b64u(json.dumps(claims).encode())
    sig = k.sign((h + "." + p).encode(), padding.PKCS1v15(), hashes.SHA256())
    return h + "." + p + "." + b64u(sig)


def elf(bits, little, offset=0x100, body=b"\x90" * 200, loads=1):
    e = "<" if little else ">"
    ident = b"\x7fELF" + bytes([2 if bits == 64 else 1, 1 if little else 2, 1]) + b"\0" * 9
    if bits == 32:
        hdr = ident + struct.pack(e + "HHIIIIIHHHHHH", 2, 40, 1, 0, 52, 0, 0, 52, 32, loads + 1, 0, 0, 0)
        ph = struct.pack(e + "IIIIIIII", 6, 0, 0, 0, 0, 0, 4, 4)  # a segment that is not loadable first
        ph += b"".join(struct.pack(e + "IIIIIIII", 1, offset, 0, 0, len(body), len(body), 5, 4) for _ in range(loads))
    else:
        hdr = ident + struct.pack(e + "HHIQQQIHHHHHH", 2, 183, 1, 0, 64, 0, 0, 64, 56, loads + 1, 0, 0, 0)
        ph = struct.pack(e + "IIQQQQQQ", 6, 4, 0, 0, 0, 0, 0, 8)
        ph += b"".join(struct.pack(e + "IIQQQQQQ", 1, 5, offset, 0, 0, len(body), len(body), 8) for _ in range(loads))
    image = hdr + ph
    image += b"\0" * (offset - len(image)) + body
    return image


def signed(image, offset, k):
    return image + k.sign(image[offset:], padding.PKCS1v15(), hashes.SHA256())


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


token_key = key(os.path.join(HERE, "..", "tests", "fixtures", "keys", "token_key_TEST_ONLY.key.pem"))
tam = key(os.path.join(HERE, "world", "tam_TEST_ONLY.key.pem"))
sp = key(os.path.join(HERE, "world", "sp_TEST_ONLY.key.pem"))
claims = {"cpuid": "0123456789abcdef", "exp": 4102444800, "iat": 1700000000, "sub": "ta1"}
write("jwt_token", "token_key", jwt(token_key, claims))
write("jwt_token", "tam_key", jwt(tam, claims))
write("jwt_token", "two_segments", "eyJhbGciOiJSUzI1NiJ9.e30")
write("jwt_token", "empty_segments", "..x..")
for bits in (32, 64):
    for little in (True, False):
        write("ta_image", "elf%d_%s" % (bits, "le" if little else "be"), signed(elf(bits, little), 0x100, sp))
write("ta_image", "elf32_two_loads", signed(elf(32, True, loads=2), 0x100, sp))
write("ta_image", "unsigned", elf(64, True))
