#!/usr/bin/env python3
"""Opens and seals bundle files with code of its own (PyNaCl for the cipher,
argon2-cffi and PyNaCl for the key), so that the program's files are checked
against an independent reading of the layout.

  bundle_tool.py open FILE            passphrase on stdin; prints the payload
  bundle_tool.py seal FILE M T P      passphrase on the first stdin line, the
                                      payload JSON after it
"""
import struct
import sys

from argon2.low_level import Type, hash_secret_raw
from nacl.bindings import (crypto_aead_xchacha20poly1305_ietf_decrypt,
                           crypto_aead_xchacha20poly1305_ietf_encrypt,
                           crypto_pwhash_ALG_ARGON2ID13, crypto_pwhash_alg,
                           randombytes)

MAGIC = b"BRMKEYBUNDLE"


def derive(passphrase, salt, m, t, p):
    key = hash_secret_raw(passphrase, salt, time_cost=t, memory_cost=m, parallelism=p,
                          hash_len=32, type=Type.ID, version=19)
    if p == 1:
        # libsodium's Argon2id has one lane only; where it applies it must agree.
        other = crypto_pwhash_alg(32, passphrase, salt, t, m * 1024, crypto_pwhash_ALG_ARGON2ID13)
        assert key == other, "the two Argon2id implementations disagree"
    return key


def open_bundle(path, passphrase):
    data = open(path, "rb").read()
    assert len(data) >= 82 and data[:12] == MAGIC, "not a bundle"
    version, m, t, p = struct.unpack_from("<HIII", data, 12)
    assert version == 1, version
    key = derive(passphrase, data[26:42], m, t, p)
    plain = crypto_aead_xchacha20poly1305_ietf_decrypt(data[66:], data[:66], data[42:66], key)
    sys.stdout.write(plain.decode("utf-8") + "\n")
    sys.stdout.write("costs %d %d %d\n" % (m, t, p))


def seal_bundle(path, passphrase, payload, m, t, p):
    salt, nonce = randombytes(16), randombytes(24)
    header = MAGIC + struct.pack("<HIII", 1, m, t, p) + salt + nonce
    key = derive(passphrase, salt, m, t, p)
    sealed = crypto_aead_xchacha20poly1305_ietf_encrypt(payload, header, nonce, key)
    with open(path, "wb") as f:
        f.write(header + sealed)


def main():
    mode, path = sys.argv[1], sys.argv[2]
    raw = sys.stdin.buffer.read()
    if mode == "open":
        open_bundle(path, raw.rstrip(b"\n"))
    else:
        passphrase, _, payload = raw.partition(b"\n")
        m, t, p = (int(x) for x in sys.argv[3:6])
        seal_bundle(path, passphrase, payload, m, t, p)


if __name__ == "__main__":
    main()
