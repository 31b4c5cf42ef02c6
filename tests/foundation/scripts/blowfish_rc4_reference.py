#!/usr/bin/env python3
"""Second, independent implementation of the server's Blowfish/RC4 cipher, used to produce the known answers in
zvllBlowFishRC4Test.cpp. It computes the initial boxes from pi itself and follows the cipher's definition step by
step (little-endian words, S0 indexed by the low byte, swapped output pair, per-run RC4 re-keying, Final using the
left key-stream word for both halves). Run it and paste its output into the test when the vectors must change."""

M = 0xFFFFFFFF


def pi_words(count):
    bits = 32 * count + 64
    one = 1 << bits

    def arctan_inv(x):
        total = term = one // x
        n, sign = 1, -1
        while term:
            term //= x * x
            n += 2
            total += sign * (term // n)
            sign = -sign
        return total

    frac = (16 * arctan_inv(5) - 4 * arctan_inv(239) - 3 * one) >> 64
    return [(frac >> (32 * (count - 1 - i))) & M for i in range(count)]


PI = pi_words(18 + 4 * 256)


def le(b, i):
    return b[i] | b[i + 1] << 8 | b[i + 2] << 16 | b[i + 3] << 24


def put(w):
    return bytes([w & 255, (w >> 8) & 255, (w >> 16) & 255, (w >> 24) & 255])


class RC4:
    def __init__(self, key=b""):
        self.set_keys(key)

    def set_keys(self, key):
        self.org = list(range(256))
        self.k = list(range(256))
        self.i = self.j = 0
        if not key:
            return
        code = bytes(key[n % len(key)] for n in range(256))
        self.reset(code)
        self.org = list(self.k)

    def mix(self, code, length):
        assert length in (128, 256)
        j = 0
        for i in range(256):
            j = (j + self.k[i] + code[i & (length - 1)]) % 256
            self.k[i], self.k[j] = self.k[j], self.k[i]

    def reset(self, code):
        self.k = list(self.org)
        self.mix(code, 256)
        self.i = self.j = 0

    def word(self):
        out = 0
        for n in range(4):
            self.i = (self.i + 1) % 256
            self.j = (self.j + self.k[self.i]) % 256
            self.k[self.i], self.k[self.j] = self.k[self.j], self.k[self.i]
            out |= self.k[(self.k[self.i] + self.k[self.j]) % 256] << (8 * n)
        return out


class BlowFishRC4:
    def __init__(self, key):
        self.rc4 = RC4(key)
        self.key = key if key else b" "
        self.p = PI[:18]
        self.s = [PI[18 + 256 * n: 18 + 256 * (n + 1)] for n in range(4)]
        a, L = 0, len(self.key)
        for i in range(18):
            w = 0
            for n in range(4):
                w |= self.key[(a + n) % L] << (8 * n)
            self.p[i] ^= w
            a += 4
        l = r = 0
        for i in range(0, 18, 2):
            l, r = self.enc(l, r)
            self.p[i], self.p[i + 1] = l, r
        for box in self.s:
            for i in range(0, 256, 2):
                l, r = self.enc(l, r)
                box[i], box[i + 1] = l, r
        # A fresh instance: IV zero, check value zero, RC4 as keyed.
        self.chk = [0, 0]
        self.ksf = [0, 0]
        self.iv = [0, 0]
        self.must_reset = False

    def f(self, x):
        s = self.s
        return (((s[0][x & 255] + s[1][(x >> 8) & 255]) & M) ^ s[2][(x >> 16) & 255]) + s[3][x >> 24] & M

    def enc(self, l, r):
        l ^= self.p[0]
        for k in range(1, 17):
            if k % 2:
                r ^= self.f(l) ^ self.p[k]
            else:
                l ^= self.f(r) ^ self.p[k]
        r ^= self.p[17]
        return r, l

    def dec(self, l, r):
        l ^= self.p[17]
        for k in range(16, 0, -1):
            if k % 2 == 0:
                r ^= self.f(l) ^ self.p[k]
            else:
                l ^= self.f(r) ^ self.p[k]
        r ^= self.p[0]
        return r, l

    def reset_iv(self, ivl, ivr):
        self.iv = [ivl, ivr]
        code = b""
        for k in range(32):
            x, y = self.enc(ivl, k)
            code += put(x) + put(y ^ ivr)
        self.rc4.reset(code)
        self.chk = [0, 0]
        self.ksf = [self.rc4.word(), self.rc4.word()]
        self.must_reset = False

    def encode(self, data):
        assert len(data) % 8 == 0 and not self.must_reset
        out = b""
        for o in range(0, len(data), 8):
            pl, pr = le(data, o), le(data, o + 4)
            self.chk = [self.chk[0] ^ pl, self.chk[1] ^ pr]
            x, y = self.enc(pl ^ self.iv[0], pr ^ self.iv[1])
            c = [x ^ self.rc4.word(), y ^ self.rc4.word()]
            self.iv = c
            out += put(c[0]) + put(c[1])
        return out

    def final(self):
        ml = self.chk[0] ^ self.rc4.word()
        mr = self.chk[1] ^ self.rc4.word()
        ml, mr = self.enc(ml, mr)
        self.must_reset = True
        return put(ml ^ self.ksf[0]) + put(mr ^ self.ksf[0])


def blowfish_hash(data):
    h = bytes(16)
    while len(data) >= 28:
        h = BlowFishRC4(data[:28]).encode(h)
        data = data[28:]
    return BlowFishRC4(data + b"\x80").encode(h)


def derive_key(pwd, salt, label):
    return blowfish_hash(salt) + blowfish_hash(label) + blowfish_hash(pwd)


def binary(data):
    return bytes([10]) + put(len(data)) + data


def envelope(key, salt, iv, plain):
    """Key envelope with a chosen salt and IV (the server picks both at random)."""
    name = b"BlowfishRC4"
    payload = binary(plain)
    payload += bytes(-len(payload) % 8)
    c = BlowFishRC4(derive_key(key, salt, name))
    c.reset_iv(le(iv, 0), le(iv, 4))
    enciphered = c.encode(payload)
    mac = c.final()
    return bytes([6, len(name)]) + name + binary(salt) + binary(iv) + binary(enciphered) + binary(mac)


def header_encrypt(c, block):
    w = [[le(block, 8 * b), le(block, 8 * b + 4)] for b in range(32)]
    chain = [0, 0]
    for b in list(range(32)) + list(range(31)):
        chain = list(c.enc(chain[0] ^ w[b][0], chain[1] ^ w[b][1]))
        w[b] = chain
    return b"".join(put(a) + put(b) for a, b in w)


def xor_stream(rc4, data):
    return b"".join(put(le(data, o) ^ rc4.word()) for o in range(0, len(data), 4))


def alt_encode(c, buf):
    head, body = buf[:256], buf[256:]
    rc4 = RC4()
    for o in range(0, len(body), 256):
        rc4.mix(body[o:o + 128], 128)
    t = header_encrypt(c, xor_stream(rc4, head))
    head = header_encrypt(c, t)
    rc4.set_keys(t)
    return head + xor_stream(rc4, body)


def hexs(b):
    return b.hex().upper()


if __name__ == "__main__":
    for key in (b"", b" ", b"Key", bytes(range(1, 49))):
        c = BlowFishRC4(key)
        print("keying %-8s P0=%08X P17=%08X S0[0]=%08X S3[255]=%08X rc4[0..7]=%s" % (
            repr(key[:6]), c.p[0], c.p[17], c.s[0][0], c.s[3][255], hexs(bytes(c.rc4.k[:8]))))
    c = BlowFishRC4(b"Key")
    print("enc(01234567, 89ABCDEF) =", "%08X %08X" % c.enc(0x01234567, 0x89ABCDEF))
    c = BlowFishRC4(b"secret key")
    c.reset_iv(le(bytes(range(1, 9)), 0), le(bytes(range(1, 9)), 4))
    print("transport IV 0102030405060708 data 00..1F:", hexs(c.encode(bytes(range(32)))), "MAC", hexs(c.final()))
    c = BlowFishRC4(b"secret key")
    print("fresh instance data 00..0F:", hexs(c.encode(bytes(range(16)))), "MAC", hexs(c.final()))
    for data in (b"", b"abc", bytes(range(27)), bytes(range(28)), bytes(range(60))):
        print("hash len %d: %s" % (len(data), hexs(blowfish_hash(data))))
    print("derive key:", hexs(derive_key(b"password", bytes(range(16)), b"BlowfishRC4")))
    print("envelope key 'k' salt 00..0F IV F0..F7 data 'abc':",
          hexs(envelope(b"k", bytes(range(16)), bytes(range(0xF0, 0xF8)), b"abc")))
    print("alt 512 key 'alt key':", hexs(alt_encode(BlowFishRC4(b"alt key"), bytes((7 * i) & 255 for i in range(512)))))
