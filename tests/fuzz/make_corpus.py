#!/usr/bin/env python3
"""Writes the link fuzzer's seed corpus: real replies as the device sends them."""
import os
import sys

def crc16(data, crc=0x7777):
    for d in data:
        x = (d ^ (crc & 0xFF)) & 0xFF
        x = (x ^ (x << 4)) & 0xFF
        crc = (((x << 8) | (crc >> 8)) ^ (x >> 4) ^ (x << 3)) & 0xFFFF
    return crc

def reply(match, payload):
    wire = bytes((((p ^ match) - 0x5D) & 0xFF) for p in payload)
    frame = bytes([0xAD, match, len(payload)]) + wire
    c = crc16(frame)
    return frame + bytes([c & 0xFF, c >> 8])

def identity_request():
    frame = bytes([0x35, 0x31, 0x49, 0x21, 0x00, 0x01] + [0] * 32)
    c = crc16(frame)
    return frame + bytes([c & 0xFF, c >> 8])

def chunks(*parts):
    out = b""
    for delay, data in parts:
        for i in range(0, len(data), 255):
            out += bytes([delay if i == 0 else 0, len(data[i:i + 255])]) + data[i:i + 255]
    return out

def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
    os.makedirs(folder, exist_ok=True)
    ident = reply(0x31, b"R1H\xf1\x06B\x04\x02S\x30\x01a\x07\x00b\x2a\x00")
    short = b"\xac\x3a"
    seeds = {
        "exchange_echo_then_identity": bytes([0]) + chunks((2, identity_request()), (3, ident)),
        "exchange_no_echo_identity": bytes([4]) + chunks((5, ident)),
        "exchange_split_reply": bytes([4]) + chunks((1, ident[:7]), (4, ident[7:])),
        "exchange_stray_start": bytes([4]) + chunks((1, b"\xad\x00"), (1, ident)),
        "detect_four_answers": bytes([1]) + chunks((1, short * 4)),
        "detect_answers_apart": bytes([1]) + chunks((1, short), (7, short), (7, short), (7, short)),
        "identity_second_attempt": bytes([2]) + chunks((2, identity_request()), (200, b"\x00"),
                                                        (250, ident)),
        "probe_answer": bytes([3]) + chunks((1, short)),
        "probe_split_answer": bytes([3]) + chunks((1, b"\xac"), (30, b"\x3a")),
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)

if __name__ == "__main__":
    main()
