#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/.

Each seed is spelled in the input format its target reads (see FuzzInput in
fuzz_input.h and each target's LLVMFuzzerTestOneInput), so that the fuzzer
starts from inputs that mean something: for the reply target, the classic
faults of Modbus masters after a real request. Run it again after changing a
target's input format; the seeds are committed.
"""
import pathlib
import re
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


# --- the tool's inputs -----------------------------------------------------------
ROOT = CORPUS.parent.parent


def json_literals(path):
    """The JSON texts a test file spells as raw literals: every R"(...)" that
    opens an object, well formed or not, as the test gives it."""
    text = (ROOT / path).read_text()
    return [literal for literal in re.findall(r'R"\((.*?)\)"', text, re.S)
            if literal.lstrip().startswith("{")]


CONFIG_TESTS = ["tests/poll/variables_test.cpp", "tests/poll/setup_writes_test.cpp",
                "tests/poll/mqtt_options_test.cpp"]
CONFIG_FILES = ["examples/demo-vars.json", "examples/demo-gateway.json",
                "tools/poll/templates/energy-meter.json", "tools/poll/templates/drive.json"]


def config_files():
    seeds = {}
    for path in CONFIG_FILES:
        seeds[pathlib.Path(path).stem] = (ROOT / path).read_bytes()
    for path in CONFIG_TESTS:
        stem = pathlib.Path(path).stem.removesuffix("_test").replace("_", "-")
        for i, literal in enumerate(json_literals(path)):
            seeds[f"{stem}-{i:02d}"] = literal.encode()
    # Each section of the file and a set-up write, together.
    seeds["every-section"] = b"""{
  "line": {"device": "tcp://127.0.0.1:4001", "baud": 19200, "parity": "even", "timeout": 200,
           "retries": 2, "station": 3, "multi-station": true, "max-units": 60, "interval": 250},
  "mqtt": {"url": "mqtts://broker:8883", "user": "gw", "topic": "plant/7", "client-id": "gw-7",
           "qos": 1, "every": 10, "json": true, "health": 5, "ha-discovery": "homeassistant"},
  "metrics": "127.0.0.1:9464",
  "setup": [{"holding_register": 10, "value": 3}, {"coil": 2, "value": true, "station": 3}],
  "variables": [
    {"name": "t", "holding_register": 0, "type": "int16", "scale": 0.1, "unit": "\u00b0C",
     "device_class": "temperature", "state_class": "measurement", "writable": true},
    {"name": "mode", "area": 3, "address": "4", "bits": "4:3", "writable_bit": true},
    {"name": "label", "area": 3, "address": "8", "type": "string", "count": 4,
     "byte_order": "swapped"},
    {"device": "m1", "template": "energy-meter.json", "station": 2}
  ]
}
"""
    seeds["var-spec"] = b"name=a,area=3,address=20,type=float32,order=CDAB,scale=0.5"
    # Findings: an array that a key given again replaces (the JSON parser
    # would lose it), and NULs in texts that go on as options.
    seeds["duplicate-array-key"] = (b'{"variables": [{"name": "a", "holding_register": 1}],\n'
                                    b' "variables": [{"name": "b", "area": 3, "address": "0"}]}')
    seeds["whole-beyond-integers"] = (b'{"variables": [{"device": "d", "template": "drive.json",'
                                      b' "station": 1e68},'
                                      b' {"name": "a", "area": 3, "address": "0", "count": -1e19}]}')
    seeds["nul-in-texts"] = (b'{"line": {"device": "/dev/ttyUSB0\\u0000x"},'
                             b' "metrics": "0.0.0.0\\u0000x:9464",'
                             b' "variables": [{"name": "a", "area": 3, "address": "0"}]}')
    return seeds


# value_texts: a --var spec from choices (see SpecFrom), raw register bytes,
# then the text.
WORD_TYPES = ["int16", "uint16", "int32", "uint32", "float32", "int64", "uint64", "float64",
              "string"]
ORDERS = ["ABCD", "CDAB", "BADC", "DCBA"]
SCALES = ["0.1", "0.01", "10", "-1", "0.5", "2.5", "0.001", "3"]
OFFSETS = ["0", "-40", "273.15", "0.5", "1000", "-0.25"]


def bool_spec(area, bit, count):
    return bytes([0, area - 1, bit, count - 1])


def word_spec(kind, count=1, order="ABCD", bit=None, bits=None, writable_bit=False,
              scale=None, offset=None, precision=None, swapped=False):
    out = bytes([1, WORD_TYPES.index(kind), count - 1])
    if kind == "string":
        return out + flag(swapped)
    out += bytes([ORDERS.index(order)])
    if bit is not None:
        out += bytes([1, bit])
    elif bits is not None:
        out += bytes([2, bits[0], bits[1] - 1])
    else:
        out += bytes([0])
    if bit is not None or bits is not None:
        out += flag(writable_bit)
    scaling = (1 if scale else 0) | (2 if offset else 0) | (4 if precision is not None else 0)
    out += bytes([scaling])
    if scale:
        out += bytes([SCALES.index(scale)])
    if offset:
        out += bytes([OFFSETS.index(offset)])
    if precision is not None:
        out += bytes([precision])
    return out


def value_text(spec, registers, text):
    return spec + raw(registers) + text.encode()


VALUE_TEXTS = {
    "uint16-max": value_text(word_spec("uint16"), b"\xfe\xff", "65535"),
    "uint16-past-max": value_text(word_spec("uint16"), b"", "65536"),
    "uint16-negative": value_text(word_spec("uint16"), b"", "-1"),
    "int16-min": value_text(word_spec("int16"), b"\x00\x80", "-32768"),
    "int16-hex": value_text(word_spec("int16"), b"", "0xFFFE"),
    "int16-hex-past": value_text(word_spec("int16"), b"", "0x10000"),
    "int32-cdab": value_text(word_spec("int32", order="CDAB"), b"\xff\xff\xfe\xff", "-2"),
    "uint32-list": value_text(word_spec("uint32", count=3), bytes(12), "1,65538,4294967295"),
    "float32-fraction": value_text(word_spec("float32"), b"\x3d\xcc\xcc\xcd", "0.1"),
    "float32-max": value_text(word_spec("float32"), b"\x7f\x7f\xff\xff", "3.4028235e38"),
    "float32-past-max": value_text(word_spec("float32"), b"", "3.4028236e38"),
    "float32-inf": value_text(word_spec("float32", order="DCBA"), b"\x00\x00\x80\x7f", "inf"),
    "float32-nan-read": value_text(word_spec("float32"), b"\x7f\xc0\x00\x00", "nan"),
    "float64-badc": value_text(word_spec("float64", order="BADC"), bytes(8), "-1.5e-300"),
    "int64-min": value_text(word_spec("int64"), b"\x00\x80" + bytes(6), "-9223372036854775808"),
    "uint64-max": value_text(word_spec("uint64"), b"\xff" * 8, "18446744073709551615"),
    "uint64-hex": value_text(word_spec("uint64"), b"", "0xFFFFFFFFFFFFFFFF"),
    "scaled-tenths": value_text(word_spec("uint16", scale="0.1"), b"\x00\xd5", "21.3"),
    "scaled-offset": value_text(word_spec("int16", scale="0.5", offset="-40"), b"", "10.0"),
    "scaled-negative": value_text(word_spec("int16", scale="-1"), b"\x00\x05", "-5"),
    "scaled-precision": value_text(word_spec("uint32", order="CDAB", scale="0.001", precision=3),
                                   b"\x30\x39\x00\x00", "12.345"),
    "float-scaled": value_text(word_spec("float32", scale="10"), b"", "1"),
    "bit-field": value_text(word_spec("uint16", bit=3, writable_bit=True), b"\x08\x00", "1"),
    "bit-field-read-only": value_text(word_spec("uint16", bit=3), b"", "0"),
    "bits-field": value_text(word_spec("uint16", bits=(4, 3), writable_bit=True), b"", "7"),
    "bits-field-past": value_text(word_spec("uint16", bits=(4, 3), writable_bit=True), b"", "8"),
    "bits-32-scaled": value_text(word_spec("uint32", bits=(12, 8), writable_bit=True,
                                           scale="0.5"), b"", "127.5"),
    "string-text": value_text(word_spec("string", count=3), b"HELLO\x00", "HELLO"),
    "string-swapped": value_text(word_spec("string", count=3, swapped=True), b"EHLL\x00O", "AB"),
    "string-too-long": value_text(word_spec("string", count=1), b"", "ABC"),
    "string-control": value_text(word_spec("string", count=2), b"A\x1b\x00Z", "a\x1bb"),
    "coil": value_text(bool_spec(1, 0, 1), b"\x01", "1"),
    "coils-list": value_text(bool_spec(1, 5, 9), bytes(9), "1,0,1,1,0,0,1,0,1"),
    "input-bit-refused": value_text(bool_spec(2, 0, 1), b"", "true"),
    "command-write": value_text(word_spec("uint16"), b"", "write v=0x00F0"),
    "command-write-no-value": value_text(word_spec("uint16"), b"", "write v"),
    "command-read": value_text(word_spec("uint16"), b"", "read v"),
    "nul-in-text": value_text(word_spec("uint16"), b"", "5\x00xyz"),
    "spaces": value_text(word_spec("int32"), b"", " 7 , 8 "),
    # A finding: -0 is shown as 0, which writes other bits.
    "float-negative-zero": value_text(word_spec("float64", count=3, order="BADC"), b"", "0,.1,-0"),
}

# link_urls: the first byte picks the reader (0 device, 1 broker, 2 metrics).
LINK_URLS = {}
for i, device in enumerate(["/dev/serial/by-id/usb-x", "tcp://10.0.0.5:4001",
                            "tcp://[fe80::1]:4001", "tcp://gw.plant:20108",
                            "modbus-tcp://10.0.0.5", "modbus-tcp://[::1]:1502",
                            "tcp://10.0.0.5", "tcp://10.0.0.5:65536", "tcp://fe80::1:4001",
                            "tcp://[::1", "tcp://:4001", "modbus-tcp://h:x", "udp://10.0.0.5:502",
                            "TCP://H:1"]):
    LINK_URLS[f"device-{i:02d}"] = b"\x00" + device.encode()
for i, broker in enumerate(["mqtt://localhost", "mqtts://broker.local:9999", "mqtts://h",
                            "mqtt://[::1]:1883", "http://h", "mqtt://", "mqtt://gw:pw@h",
                            "mqtt://h/path", "mqtt://h:0", "MQTT://H:65535"]):
    LINK_URLS[f"broker-{i:02d}"] = b"\x01" + broker.encode()
for i, metrics in enumerate(["127.0.0.1:9464", "0.0.0.0:9100", "192.168.1.5:0", "[::1]:9464",
                             "localhost:9464", "127.0.0.1:+80", "::1:9464", "[127.0.0.1]:80",
                             "300.1.1.1:80"]):
    LINK_URLS[f"metrics-{i:02d}"] = b"\x02" + metrics.encode()
# A finding: the address is read up to a NUL.
LINK_URLS["metrics-nul"] = b"\x02" + b"0.0.0.0\x00x:9464"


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
    save("config_file", config_files())
    save("value_texts", VALUE_TEXTS)
    save("link_urls", LINK_URLS)


if __name__ == "__main__":
    main()
