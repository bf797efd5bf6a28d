#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/.

Each seed is spelled in the input format its target reads (see FuzzInput in
fuzz_input.h and each target's LLVMFuzzerTestOneInput), so that the fuzzer
starts from inputs that mean something: for the reply target, the classic
faults of Modbus masters after a real request. Run it again after changing a
target's input format; the seeds are committed.
"""
import pathlib
import struct

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"


def crc16(data: bytes) -> bytes:
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


def with_crc(body: bytes) -> bytes:
    return body + crc16(body)


# FuzzInput's reads.
def flag(value: bool) -> bytes:
    return bytes([1 if value else 0])


def small(value: int) -> bytes:  # Number(): selector 0, then one byte
    return bytes([0, value])


def int32(value: int) -> bytes:  # Number(): selector 3, then four bytes
    return bytes([3]) + struct.pack("<i", value)


def raw(data: bytes) -> bytes:  # Bytes(limit)
    return bytes([len(data)]) + data


def text_number(value: int) -> bytes:  # AddressText(): a decimal number
    return bytes([1]) + int32(value)


def text_bit(byte: int, bit: int) -> bytes:  # AddressText(): "byte.bit"
    return bytes([0]) + int32(byte) + int32(bit)


def text_raw(text: str) -> bytes:  # AddressText(): Latin-1 text
    return bytes([2]) + raw(text.encode("latin-1"))


# --- replies ---------------------------------------------------------------
WRITE, ONCE, CYCLIC = 0, 1, 2


def request(source, area, station, count, value=b"", address_byte=0):
    return (bytes([source]) + small(0) + small(0) + bytes([0]) + flag(True) + bytes([area])
            + flag(True) + bytes([address_byte]) + flag(True) + bytes([station])
            + flag(True) + bytes([count]) + flag(False) + raw(value))


def reply_input(mode, req, replies):
    """mode bits: 1 sum variant, 2 multi-station. replies: (bytes, declared
    length or None for all of them)."""
    out = bytes([mode, 0, 0, 0]) + req  # variantCode 0, retryLimit 0, one request
    for reply, length in replies:
        out += flag(True) + raw(reply)
        out += bytes([0]) if length is None else bytes([3]) + int32(length)
        out += flag(False)  # the CRC stays as given
    return out


def request_at(source, area, station, count, address):  # any address, as Number()
    return (bytes([source]) + small(0) + small(0) + bytes([0]) + flag(True) + bytes([area])
            + flag(False) + int32(address) + flag(True) + bytes([station])
            + flag(True) + bytes([count]) + flag(False) + raw(b""))


WORDS = request(CYCLIC, 3, 1, 2)  # read words 0 and 1 of station 1: 9-byte reply
BITS = request(CYCLIC, 1, 1, 1)  # read 8 bits of area 1: 6-byte reply
WRITE1 = request(WRITE, 3, 1, 1, b"\x34\x12")  # word 0 := 0x1234
GOOD = with_crc(bytes.fromhex("01 04 04 12 34 56 78"))

REPLIES = {
    "good-word-reply": (WORDS, [(GOOD, None)]),
    "good-then-corrupt": (WORDS, [(GOOD, None), (GOOD[:-1] + b"\x00", None)]),
    "nothing-arrived": (WORDS, [(b"", None)]),
    "one-byte": (WORDS, [(b"\x01", None)]),
    "two-bytes": (WORDS, [(b"\x01\x04", None)]),
    "three-bytes": (WORDS, [(b"\x01\x04\x04", None)]),
    "four-bytes": (WORDS, [(with_crc(b"\x01\x04"), None)]),
    "byte-count-beyond-data": (WORDS, [(with_crc(bytes.fromhex("01 04 08 12 34 56 78")), None)]),
    "length-beyond-bytes": (WORDS, [(GOOD, len(GOOD) + 1)]),
    "length-huge": (WORDS, [(GOOD, 0x7FFFFFFF)]),
    "length-negative": (WORDS, [(GOOD, -1)]),
    "trailing-bytes": (WORDS, [(GOOD + b"\x00\x00", None)]),
    "odd-byte-count": (WORDS, [(with_crc(bytes.fromhex("01 04 03 12 34 56 78")), None)]),
    "zero-byte-count": (WORDS, [(with_crc(bytes.fromhex("01 04 00 12 34 56 78")), None)]),
    "byte-count-over-250": (WORDS, [(with_crc(bytes.fromhex("01 04 fb 12 34 56 78")), None)]),
    "bit-bytes-not-asked": (BITS, [(with_crc(bytes.fromhex("01 01 02 a5")), None)]),
    "crc-over-wrong-span": (WORDS, [(bytes.fromhex("01 04 04 12 34 56 78") + crc16(b"\x01\x04\x04"), None)]),
    "swapped-crc": (WORDS, [(GOOD[:-2] + GOOD[-1:] + GOOD[-2:-1], None)]),
    "another-station": (WORDS, [(with_crc(bytes.fromhex("02 04 04 12 34 56 78")), None)]),
    "station-zero": (WORDS, [(with_crc(bytes.fromhex("00 04 04 12 34 56 78")), None)]),
    "another-function": (WORDS, [(with_crc(bytes.fromhex("01 03 04 12 34 56 78")), None)]),
    "exception-this-function": (WORDS, [(with_crc(bytes.fromhex("01 84 02")), None)]),
    "exception-other-function": (WORDS, [(with_crc(bytes.fromhex("01 83 02")), None)]),
    "exception-code-zero": (WORDS, [(with_crc(bytes.fromhex("01 84 00")), None)]),
    "exception-code-ff": (WORDS, [(with_crc(bytes.fromhex("01 84 ff")), None)]),
    "echo-other-value": (WRITE1, [(with_crc(bytes.fromhex("01 06 9c 51 12 35")), None)]),
    "echo-good": (WRITE1, [(with_crc(bytes.fromhex("01 06 9c 51 12 34")), None)]),
    "late-word-reply-for-bits": (BITS, [(with_crc(bytes.fromhex("01 04 01 a5")), None)]),
    "sum-variant-good": (WORDS, [(GOOD, None)]),
    "multi-station-another-station": (WORDS, [(with_crc(bytes.fromhex("02 04 04 12 34 56 78")), None)]),
    # A word beyond what an address text can name: its neighbours are not read.
    "multi-station-word-past-half-range": (request_at(CYCLIC, 3, 1, 1, 0x40000000),
                                           [(with_crc(bytes.fromhex("01 04 02 12 34")), None)]),
}
REPLY_MODES = {"sum-variant-good": 1, "multi-station-another-station": 2,
               "multi-station-word-past-half-range": 2}

# --- addresses ---------------------------------------------------------------
ADDRESSES = {
    "bit-12-3": flag(True) + bytes([1]) + bytes([0]) + int32(12) + int32(3),
    "word-200": flag(True) + bytes([3]) + bytes([1]) + int32(200),
    "bit-overflow": flag(True) + bytes([1]) + bytes([0]) + int32(0x10000000) + int32(0),
    "bit-negative": flag(True) + bytes([2]) + bytes([0]) + int32(-1) + int32(0),
    "area-minus-one": flag(False) + int32(-1) + bytes([1]) + int32(10),
    "text-lone-point": flag(True) + bytes([1]) + bytes([2]) + text_raw("."),
    "text-garbage": flag(True) + bytes([0]) + bytes([2]) + text_raw("1.2.3x"),
}

# --- registration --------------------------------------------------------------
def var_desc(area, station, text, count):
    return bytes([area]) + flag(True) + bytes([station]) + text + flag(False) + count


def compile_op(*descs):
    return bytes([0, len(descs)]) + b"".join(descs)


def registration(mode, m_byte, *ops):
    # mode bits: 1 multi-station, 2 sum variant, 4 M from one byte, 8 default station 1
    return bytes([mode]) + (bytes([m_byte]) if mode & 4 else small(m_byte)) + bytes([0, 0]) + b"".join(ops)


POLL = bytes([4, 2, 0, 0, 0])
REGISTRATION = {
    "single-station-mixed": registration(
        4 | 8, 9, compile_op(var_desc(1, 1, text_bit(0, 0), small(1)),
                             var_desc(1, 1, text_bit(1, 0), small(1)),
                             var_desc(3, 1, text_number(200), small(4))), POLL),
    "multi-station-groups": registration(
        1 | 4 | 8, 3, compile_op(var_desc(3, 1, text_number(100), small(10)),
                                 var_desc(3, 2, text_number(100), small(10)),
                                 var_desc(2, 1, text_bit(3, 5), small(20))), POLL),
    "limit-zero": registration(8, 0, compile_op(var_desc(3, 1, text_number(0), small(5))), POLL),
    "huge-counts": registration(
        4 | 8, 0, compile_op(var_desc(3, 1, text_number(0), int32(0x7FFFFFFF)),
                             var_desc(1, 1, text_bit(0, 0), int32(0x7FFFFFFF)))),
    "extreme-addresses": registration(
        1 | 4 | 8, 0, compile_op(var_desc(1, 1, text_bit(0x0FFFFFFF, 7), small(9)),
                                 var_desc(3, 1, text_number(-3), small(2)))),
}

# --- data access ---------------------------------------------------------------
def read(area, text, station, count_selector, out=b""):
    return bytes([0, area]) + text + flag(True) + bytes([station]) + count_selector + raw(out)


def write(area, text, station, count_selector, values):
    return (bytes([1, area]) + text + flag(True) + bytes([station]) + count_selector
            + raw(values) + small(3) + small(42))


def count_small(n):
    return bytes([0, n])


DATA_ACCESS = {
    "local-bits-round-trip": bytes([0]) + flag(True) + bytes([0]) + flag(True)
    + write(1, text_bit(3, 6), 1, count_small(3), b"\x01\x02\x01")
    + read(1, text_bit(3, 6), 1, count_small(3), b"\xaa" * 8),
    "local-words-multi-station": bytes([1]) + flag(True) + bytes([0]) + flag(True)
    + write(3, text_number(20), 2, count_small(2), b"\x34\x12\x78\x56"),
    "queued-words-then-poll": bytes([4]) + flag(True) + bytes([3]) + flag(True)
    + write(3, text_number(200), 1, count_small(10), bytes(range(20))) + bytes([2, 2]),
    "past-the-areas": bytes([0]) + flag(True) + bytes([0]) + flag(True)
    + read(3, text_number(131070), 1, count_small(39))
    + write(1, text_bit(8192, 7), 1, count_small(30), b"\x01" * 30),
    "limit-negative": bytes([4]) + flag(False) + int32(-5) + flag(True)
    + write(3, text_number(0), 1, count_small(3), b"\x01\x02"),
}


def save(target, seeds):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.iterdir():
        old.unlink()
    for name, data in seeds.items():
        (folder / name).write_bytes(data)


def main():
    save("replies", {name: reply_input(REPLY_MODES.get(name, 0), req, replies)
                      for name, (req, replies) in REPLIES.items()})
    save("addresses", ADDRESSES)
    save("registration", REGISTRATION)
    save("data_access", DATA_ACCESS)


if __name__ == "__main__":
    main()
