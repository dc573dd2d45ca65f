"""quorlan's TAM kit: what a TAM operator, a device maker or a test uses to
drive a device by hand.

Run with Debian's interpreter and PYTHONPATH=tools:
    /usr/bin/python3 -m tam provision --device DIR
    /usr/bin/python3 -m tam state --device DIR
    /usr/bin/python3 -m tam demo --host build/quorlan-host --device DIR

Modules:
    util     base64url, the device's canonical JSON text, dsihash, did
    pki      Pki: TAM root CAs, intermediates, TAM/TEE/SP certificates (files in a dir)
    device   Device / Session: `quorlan-host init|run|session|root-pubkey`
    factory  key prepare / insert / check, receipts, provision(device, pki)
    tam      Tam: signed requests, response checks, the kit's device-state model
    sp       the SP's side of a TA: ELF test images, their signature, the image JWE
    tokens   authorisation tokens (TokenIssuer) and VerifyAuthTokenRequest
    testing  shared PKI, provisioned device copies, for end-to-end tests

A typical test:
    pki = Pki(tmpdir + "/pki")
    dev = Device(tmpdir + "/dev").init()
    with dev.session() as s:
        provision(dev, pki, session=s)
        tam = Tam(pki, "tam1.orvane.example")
        state = tam.get_state(s)                 # Response: .content, .nextnonce
        r = tam.create_sd(s, "sp1", "sd1")       # echoes the nonce, right dsihash
        assert r.ok and r.content["spaik"]
        assert tam.check_dsi(tam.get_state(s).dsi) == []
"""
from .util import (KitError, b64u_decode, b64u_encode, canonical, compact, device_id,
                   dsi_hash, load_json)
from .pki import DEV_ROOT_CN, PROD_ROOT_CN, Credential, Pki, x5c_entry
from .device import Device, DeviceError, RunResult, Session, find_host
from .factory import (Factory, ProvisioningError, Provisioned, check_key_request,
                      check_prepare_response,
                      check_receipt, dev_tamid, ecdsa_sign_raw, ecdsa_verify_raw, encrypt_to,
                      insert_content, insert_request, key_status, prepare_request, provision,
                      verification_key)
from .tam import (DEFAULT, MESSAGES, OMIT, DeviceModel, Response, ResponseError, Tam,
                  spcert_bytes_of, spcert_name)
from . import sp
from .tokens import TokenIssuer, check_token_response, token_request

__all__ = [n for n in dir() if not n.startswith("_")]
