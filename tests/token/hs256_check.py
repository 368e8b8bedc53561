#!/usr/bin/env python3
"""Independent check of tokens minted by steerd, using only the standard library.

  hs256_check.py jwt KEY_HEX TOKEN
      Verifies the HS256 signature of a compact JWS with the hex key and prints
      {"header": ..., "payload": ...}; exits 1 when the token is not genuine.
  hs256_check.py mac LABEL SECRET_HEX SUBJECT
      Prints "v1.SUBJECT.MAC" with MAC = unpadded base64url HMAC-SHA256.
"""
import base64
import hashlib
import hmac
import json
import sys


def b64url_decode(part):
    if "=" in part or "+" in part or "/" in part:
        raise ValueError("not unpadded base64url: " + part)
    return base64.urlsafe_b64decode(part + "=" * (-len(part) % 4))


def b64url_encode(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def check_jwt(key_hex, token):
    parts = token.split(".")
    if len(parts) != 3:
        print("not three parts", file=sys.stderr)
        return 1
    key = bytes.fromhex(key_hex)
    signing_input = (parts[0] + "." + parts[1]).encode()
    want = hmac.new(key, signing_input, hashlib.sha256).digest()
    if not hmac.compare_digest(want, b64url_decode(parts[2])):
        print("bad signature", file=sys.stderr)
        return 1
    out = {
        "header": json.loads(b64url_decode(parts[0])),
        "payload": json.loads(b64url_decode(parts[1])),
    }
    print(json.dumps(out))
    return 0


def tenant_mac(label, secret_hex, subject):
    mac = hmac.new(bytes.fromhex(secret_hex), (label + subject).encode(), hashlib.sha256)
    print("v1." + subject + "." + b64url_encode(mac.digest()))
    return 0


def main(argv):
    if len(argv) == 4 and argv[1] == "jwt":
        return check_jwt(argv[2], argv[3])
    if len(argv) == 5 and argv[1] == "mac":
        return tenant_mac(argv[2], argv[3], argv[4])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
