#!/usr/bin/env python3
"""Known answers for the Rijndael tests, computed from the cipher's definition.

Written from Daemen and Rijmen's description of Rijndael (AES proposal,
section 4): the S-box is the multiplicative inverse in GF(2^8) followed by
the affine map, ShiftRows offsets depend on the block length (Nb = 8: 1, 3,
4), the key schedule applies the extra SubWord for Nk > 6. Nothing here is
taken from a table or from another implementation; the script checks itself
against the FIPS-197 examples (Nb = 4) before it prints the 256-bit-block
vectors the C++ tests hold.

    python3 plugins/gateway-protocol/rijndael_reference.py
"""


def xtime(a):
    a <<= 1
    return (a ^ 0x11B) & 0xFF if a & 0x100 else a


def mul(a, b):
    out = 0
    while b:
        if b & 1:
            out ^= a
        a = xtime(a)
        b >>= 1
    return out


def inverse(a):
    # a^254 is the inverse of a in GF(2^8), and maps 0 to 0.
    result, power, e = 1, a, 254
    while e:
        if e & 1:
            result = mul(result, power)
        power = mul(power, power)
        e >>= 1
    return result if a else 0


def affine(b):
    out = 0x63
    for i in range(8):
        bit = (b >> i) ^ (b >> ((i + 4) % 8)) ^ (b >> ((i + 5) % 8)) ^ (b >> ((i + 6) % 8)) ^ (b >> ((i + 7) % 8))
        out ^= (bit & 1) << i
    return out


SBOX = [affine(inverse(x)) for x in range(256)]
SHIFTS = {4: (0, 1, 2, 3), 6: (0, 1, 2, 3), 8: (0, 1, 3, 4)}


def expand_key(key, nb, nk):
    nr = max(nb, nk) + 6
    words = [list(key[4 * i:4 * i + 4]) for i in range(nk)]
    rcon = 1
    for i in range(nk, nb * (nr + 1)):
        t = list(words[i - 1])
        if i % nk == 0:
            t = t[1:] + t[:1]
            t = [SBOX[b] for b in t]
            t[0] ^= rcon
            rcon = xtime(rcon)
        elif nk > 6 and i % nk == 4:
            t = [SBOX[b] for b in t]
        words.append([a ^ b for a, b in zip(words[i - nk], t)])
    return words, nr


def encrypt(block, key):
    nb, nk = len(block) // 4, len(key) // 4
    words, nr = expand_key(key, nb, nk)
    # state[r][c] is input byte r + 4c.
    state = [[block[r + 4 * c] for c in range(nb)] for r in range(4)]

    def add_round_key(rnd):
        for c in range(nb):
            for r in range(4):
                state[r][c] ^= words[rnd * nb + c][r]

    add_round_key(0)
    for rnd in range(1, nr + 1):
        for r in range(4):
            state[r] = [SBOX[b] for b in state[r]]
        for r in range(4):
            s = SHIFTS[nb][r]
            state[r] = state[r][s:] + state[r][:s]
        if rnd != nr:
            for c in range(nb):
                a = [state[r][c] for r in range(4)]
                for r in range(4):
                    state[r][c] = mul(2, a[r]) ^ mul(3, a[(r + 1) % 4]) ^ a[(r + 2) % 4] ^ a[(r + 3) % 4]
        add_round_key(rnd)
    return bytes(state[r][c] for c in range(nb) for r in range(4))


def main():
    key32 = bytes(range(32))
    fips_plain = bytes.fromhex("00112233445566778899aabbccddeeff")
    for nk, expect in ((4, "69c4e0d86a7b0430d8cdb78070b4c55a"), (6, "dda97ca4864cdfe06eaf70a0ec0d7191"),
                       (8, "8ea2b7ca516745bfeafc49904b496089")):
        got = encrypt(fips_plain, key32[:4 * nk]).hex()
        assert got == expect, (nk, got)
    vectors = (
        ("zero", bytes(32), bytes(32)),
        ("counting", bytes(range(32)), bytes((0x11 * (i % 16) + i // 16) & 0xFF for i in range(32))),
    )
    for name, key, plain in vectors:
        print(name)
        print("  key   ", key.hex())
        print("  plain ", plain.hex())
        print("  cipher", encrypt(plain, key).hex())


if __name__ == "__main__":
    main()
