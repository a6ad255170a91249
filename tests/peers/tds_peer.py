#!/usr/bin/env python3
"""Scripted TDS 7.4 peer: plays a SQL Server for client tests, answering from a JSON scenario.

It owns the server side of the conversation only (PRELOGIN with TLS inside it, LOGIN7 with a
password or an access token, SQL batches, RPCs, attention) and logs what clients sent, one JSON
object a line, so tests can check the exact bytes' meaning. Standard library only.

Usage: tds_peer.py --scenario FILE [--port 0] [--port-file PATH] [--log PATH]
                   [--encrypt off|on|req|not_sup] [--cert PEM --key PEM]
                   [--user NAME --password TEXT] [--token TEXT] [--max-seconds N] [--verbose]
Start-up: the peer listens on 127.0.0.1 (port 0: a free one), then writes the port to
--port-file (atomically: the file appears complete) and prints it on stdout as one line. A bad
scenario exits 2 before that, with the reason on stderr. SIGTERM or SIGINT stops it (exit 0);
it also stops by itself after --max-seconds (default 600).
--encrypt is the server's setting, negotiated with the client's PRELOGIN as the protocol says:
off (default) gives login-only TLS to a client asking off and full TLS to one asking on; on and
req give full TLS; not_sup never encrypts. Without --cert/--key a self-signed certificate for
localhost and 127.0.0.1 is made with the openssl tool.

Log (--log): one JSON object a line, each with "conn" (1, 2, … in accept order) and "kind":
  prelogin  client_encryption, answer, tls ("none" | "login" | "full"), fedauth_required
  tls       version, cipher                          tls_failed  message
  login     user, host, app, server, database, language, library, tds_version, packet_size,
            option_flags, features, password_ok, or fedauth {library, echo, …} and token_ok
            (passwords and tokens themselves are never written)
  fedauth_token  token_ok
  batch     text, transaction (descriptor, hex), outstanding_requests
  rpc       proc, proc_id, flags, params [{name, type ("nvarchar(38)", "decimal(10,2)", …),
            output, value}], transaction, outstanding_requests
  attention during ("idle" | "reply")          dropped, closed (reason), protocol_error (message)
A record is written before the peer answers, so it is there once the client has the answer.

Scenario (JSON):
  {"server": {"name": "quietpeer", "version": "16.0.1000", "database": "master",
              "collation": "cp1252"},
   "login": {"user": "…", "password": "…", "token": "…"},
   "fedauth_info": {"sts_url": "…", "spn": "…"},       (answers a LOGIN7 asking for a token)
   "queries": [{"kind": "batch" | "rpc" (default both), "match": "exact text" | "regex": "…"
                (whole text), "proc": "sp_executesql" (RPCs), "times": N (use at most N
                times, then later entries match), "reply": [token, …]}]}
  A batch is matched on its text, an RPC on its procedure name and, for sp_executesql, on its
  first parameter. Unmatched text gets ERROR 50000 "No scripted reply for: …".
  Reply tokens, sent in order in one message:
   {"token": "COLMETADATA", "columns": [{"name", "type", "nullable" (default true),
      "length" (n or "max"), "collation", "precision", "scale", "plp_chunk",
      "plp_unknown_length"}]}
      types: tinyint smallint int bigint bit real float smallmoney money smalldatetime datetime
      decimal numeric date time datetime2 datetimeoffset uniqueidentifier char varchar nchar
      nvarchar binary varbinary xml; collations: the keys of COLLATIONS or 10 hex digits
   {"token": "ROW" | "NBCROW", "values": [...]}  null is NULL; {"raw": "hex"} is a cell's bytes
      as they go on the wire; decimals and money as strings ("-1.50"); binary "0x…"; dates
      "YYYY-MM-DD", times "HH:MM:SS.fffffff", datetimeoffset "YYYY-MM-DD HH:MM:SS+02:00"
   {"token": "ROWS", "rows": [[...], ...] | "count": N, "values": ["$i", "row $i"],
      "nbc": bool, "delay_ms": ms}     delayed rows are flushed one by one, watching for attention
   {"token": "DONE" | "DONEPROC" | "DONEINPROC", "status": ["more", "error", "inxact", "count",
      "attn", "srverror"] or an integer, "curcmd": 193, "count": 3}
   {"token": "ERROR" | "INFO", "number", "state", "class", "message", "server", "procedure",
      "line"}
   {"token": "ENVCHANGE", "type": "database" | "language" | "packet_size" | "collation" |
      "begin_tran" | "commit_tran" | "rollback_tran", "value", "old"}
   {"token": "RETURNSTATUS", "value": 0}   {"token": "ORDER", "columns": [1]}
   {"token": "RAW", "hex": "…"}            bytes as they are, for malformed answers
   {"token": "SLEEP", "ms": 500}          flushes, then waits, watching for attention
   {"token": "DROP"}                       flushes, then closes the connection
An attention while a reply is playing ends that message where it stands; the acknowledgement
(DONE with the attention bit) follows as a message of its own. One arriving when idle is
acknowledged the same way.
"""

import argparse
import datetime
import decimal
import json
import os
import re
import select
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid

# ---------------------------------------------------------------------------------------------
# Wire constants

PKT_BATCH, PKT_RPC, PKT_REPLY, PKT_ATTENTION, PKT_LOGIN7, PKT_FEDAUTH_TOKEN, PKT_PRELOGIN = (
    0x01, 0x03, 0x04, 0x06, 0x10, 0x08, 0x12)
STATUS_EOM = 0x01
HEADER_LEN = 8

ENCRYPT_OFF, ENCRYPT_ON, ENCRYPT_NOT_SUP, ENCRYPT_REQ = 0, 1, 2, 3
ENCRYPT_NAMES = {"off": ENCRYPT_OFF, "on": ENCRYPT_ON, "not_sup": ENCRYPT_NOT_SUP, "req": ENCRYPT_REQ}
ENCRYPT_BY_VALUE = {v: k for k, v in ENCRYPT_NAMES.items()}

TOK_COLMETADATA, TOK_ROW, TOK_NBCROW, TOK_ORDER = 0x81, 0xD1, 0xD2, 0xA9
TOK_ERROR, TOK_INFO, TOK_LOGINACK, TOK_ENVCHANGE = 0xAA, 0xAB, 0xAD, 0xE3
TOK_FEATUREEXTACK, TOK_FEDAUTHINFO, TOK_RETURNSTATUS = 0xAE, 0xEE, 0x79
TOK_DONE, TOK_DONEPROC, TOK_DONEINPROC = 0xFD, 0xFE, 0xFF

DONE_BITS = {"final": 0x0, "more": 0x1, "error": 0x2, "inxact": 0x4, "count": 0x10,
             "attn": 0x20, "srverror": 0x100}
ENVCHANGE_TYPES = {"database": 1, "language": 2, "charset": 3, "packet_size": 4,
                   "collation": 7, "begin_tran": 8, "commit_tran": 9, "rollback_tran": 10,
                   "reset_ack": 18}

FEATURE_FEDAUTH = 0x02
FEDAUTH_LIB_SECURITYTOKEN, FEDAUTH_LIB_MSAL = 0x01, 0x02
PROC_SP_EXECUTESQL = 10

TDS74 = 0x74000004
MAX_MESSAGE = 16 * 1024 * 1024  # a client message beyond this is refused rather than buffered

# Collations by code page: (LCID with comparison flags, sort id, Python codec).
CI_AS = 0x00D00000  # ignore case, kana type and width
COLLATIONS = {
    "cp1252": (0x0409 | CI_AS, 52, "cp1252"),  # SQL_Latin1_General_CP1_CI_AS
    "latin1_general": (0x0409 | CI_AS, 0, "cp1252"),
    "cp1250": (0x0405 | CI_AS, 0, "cp1250"),
    "cp1251": (0x0419 | CI_AS, 0, "cp1251"),
    "cp1253": (0x0408 | CI_AS, 0, "cp1253"),
    "cp1254": (0x041F | CI_AS, 0, "cp1254"),
    "cp1255": (0x040D | CI_AS, 0, "cp1255"),
    "cp1256": (0x0401 | CI_AS, 0, "cp1256"),
    "cp1257": (0x0425 | CI_AS, 0, "cp1257"),
    "cp1258": (0x042A | CI_AS, 0, "cp1258"),
    "cp874": (0x041E | CI_AS, 0, "cp874"),
    "cp932": (0x0411 | CI_AS, 0, "cp932"),
    "cp936": (0x0804 | CI_AS, 0, "gbk"),
    "cp949": (0x0412 | CI_AS, 0, "cp949"),
    "cp950": (0x0404 | CI_AS, 0, "cp950"),
    "cp437": (0x0409, 30, "cp437"),  # SQL_Latin1_General_Cp437_BIN
    "cp850": (0x0409, 40, "cp850"),  # SQL_Latin1_General_Cp850_BIN
    # Latin1_General_100_CI_AS_SC_UTF8: the UTF-8 flag (bit 26) and collation version 2.
    "utf8": (0x0409 | CI_AS | (1 << 26) | (2 << 28), 0, "utf-8"),
}
DEFAULT_COLLATION = "cp1252"
SQL_SORT_CODEPAGES = {30: "cp437", 40: "cp850", 50: "cp1252", 51: "cp1252", 52: "cp1252",
                      53: "cp1252", 54: "cp1252"}
LCID_CODEPAGES = {lcid & 0xFFFF: codec for (lcid, sort, codec) in COLLATIONS.values()
                  if sort == 0 and not lcid & (1 << 26)}


class ProtocolError(Exception):
    """A client message the peer cannot accept; the connection is logged and closed."""


class ScenarioError(Exception):
    """A scenario the peer cannot encode; reported at start-up."""


# ---------------------------------------------------------------------------------------------
# Byte helpers

def b_varchar(text):
    data = text.encode("utf-16-le")
    if len(data) // 2 > 255:
        raise ScenarioError(f"text longer than 255 characters: {text[:40]!r}")
    return bytes([len(data) // 2]) + data


def us_varchar(text):
    data = text.encode("utf-16-le")
    return struct.pack("<H", len(data) // 2) + data


def b_varbyte(data):
    return bytes([len(data)]) + data


def collation_bytes(name):
    if isinstance(name, str) and re.fullmatch(r"[0-9a-fA-F]{10}", name):
        return bytes.fromhex(name)
    if name not in COLLATIONS:
        raise ScenarioError(f"unknown collation {name!r}")
    lcid, sort, _ = COLLATIONS[name]
    return struct.pack("<IB", lcid, sort)


def collation_codec(name_or_bytes):
    if isinstance(name_or_bytes, (bytes, bytearray)):
        info, sort = struct.unpack("<IB", bytes(name_or_bytes))
        if info & (1 << 26):
            return "utf-8"
        if sort:
            return SQL_SORT_CODEPAGES.get(sort, "cp1252")
        return LCID_CODEPAGES.get(info & 0xFFFF, "cp1252")
    if re.fullmatch(r"[0-9a-fA-F]{10}", name_or_bytes):
        return collation_codec(bytes.fromhex(name_or_bytes))
    return COLLATIONS[name_or_bytes][2]


class Reader:
    """Bounds-checked little-endian reader over one client message."""

    def __init__(self, data, what="message"):
        self.data, self.pos, self.what = bytes(data), 0, what

    def left(self):
        return len(self.data) - self.pos

    def take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise ProtocolError(f"{self.what} truncated at byte {self.pos} (needs {n} more)")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def unpack(self, fmt):
        return struct.unpack(fmt, self.take(struct.calcsize(fmt)))

    def u8(self):
        return self.unpack("<B")[0]

    def u16(self):
        return self.unpack("<H")[0]

    def u32(self):
        return self.unpack("<I")[0]

    def utf16(self, chars):
        return decode_utf16(self.take(chars * 2), self.what)


def decode_utf16(data, what):
    try:
        return bytes(data).decode("utf-16-le")
    except UnicodeDecodeError as e:
        raise ProtocolError(f"{what}: invalid UTF-16 text ({e.reason})") from None


# ---------------------------------------------------------------------------------------------
# Types: scenario columns (encoding) and RPC parameters (decoding)

FIXED = {  # name -> (fixed type when NOT NULL, nullable type, size)
    "tinyint": (0x30, 0x26, 1), "smallint": (0x34, 0x26, 2), "int": (0x38, 0x26, 4),
    "bigint": (0x7F, 0x26, 8), "bit": (0x32, 0x68, 1), "real": (0x3B, 0x6D, 4),
    "float": (0x3E, 0x6D, 8), "smallmoney": (0x7A, 0x6E, 4), "money": (0x3C, 0x6E, 8),
    "smalldatetime": (0x3A, 0x6F, 4), "datetime": (0x3D, 0x6F, 8),
}
VARLEN = {"varchar": 0xA7, "char": 0xAF, "nvarchar": 0xE7, "nchar": 0xEF,
          "varbinary": 0xA5, "binary": 0xAD}
SCALED = {"time": 0x29, "datetime2": 0x2A, "datetimeoffset": 0x2B}
DECIMALS = {"decimal": 0x6A, "numeric": 0x6C}
DATE_EPOCH_1900 = datetime.date(1900, 1, 1)
DATE_EPOCH_0001 = datetime.date(1, 1, 1)
# Exact arithmetic for 38-digit decimals (the default context rounds at 28 digits).
DEC = decimal.Context(prec=100)


def decimal_size(precision):
    return 5 if precision <= 9 else 9 if precision <= 19 else 13 if precision <= 28 else 17


def time_size(scale):
    return 3 if scale <= 2 else 4 if scale <= 4 else 5


class Column:
    def __init__(self, spec):
        if not isinstance(spec, dict) or "type" not in spec:
            raise ScenarioError(f"column needs a type: {spec!r}")
        self.name = spec.get("name", "")
        self.type = spec["type"].lower()
        self.nullable = spec.get("nullable", True)
        self.length = spec.get("length", 30)
        self.plp = self.length == "max" or self.type == "xml"
        self.plp_chunk = spec.get("plp_chunk")
        self.plp_unknown = spec.get("plp_unknown_length", False)
        self.collation = spec.get("collation", DEFAULT_COLLATION)
        self.precision = spec.get("precision", 18)
        self.scale = spec.get("scale", 7 if self.type in SCALED else 0)
        if self.type in FIXED:
            self.size = FIXED[self.type][2]
        elif self.type in VARLEN:
            if self.plp and self.type not in ("varchar", "nvarchar", "varbinary"):
                raise ScenarioError(f"{self.type}(max) does not exist")
            collation_bytes(self.collation)
        elif self.type in DECIMALS:
            if not 1 <= self.precision <= 38 or not 0 <= self.scale <= self.precision:
                raise ScenarioError(f"bad precision/scale in {spec!r}")
        elif self.type in SCALED:
            if not 0 <= self.scale <= 7:
                raise ScenarioError(f"bad scale in {spec!r}")
        elif self.type not in ("uniqueidentifier", "date", "xml"):
            raise ScenarioError(f"unknown column type {self.type!r}")

    def fixed_code(self):
        return FIXED[self.type][0] if self.type in FIXED and not self.nullable else None

    def metadata(self):
        flags = 0x0001 if self.nullable else 0x0000
        out = struct.pack("<IH", 0, flags)
        t = self.type
        if t in FIXED:
            code = self.fixed_code()
            out += bytes([code]) if code is not None else bytes([FIXED[t][1], self.size])
        elif t in VARLEN:
            code = VARLEN[t]
            byte_len = 0xFFFF if self.plp else self.length * (2 if t in ("nvarchar", "nchar") else 1)
            if byte_len > 0xFFFF or (not self.plp and byte_len > 8000):
                raise ScenarioError(f"{t}({self.length}) is too long; use \"max\"")
            out += struct.pack("<BH", code, byte_len)
            if t not in ("varbinary", "binary"):
                out += collation_bytes(self.collation)
        elif t in DECIMALS:
            out += bytes([DECIMALS[t], decimal_size(self.precision), self.precision, self.scale])
        elif t in SCALED:
            out += bytes([SCALED[t], self.scale])
        elif t == "date":
            out += b"\x28"
        elif t == "uniqueidentifier":
            out += b"\x24\x10"
        elif t == "xml":
            out += b"\xF1\x00"  # no schema
        return out + b_varchar(self.name)

    # Encoding one cell: the bytes of the value, length prefix included.
    def encode(self, value):
        if isinstance(value, dict) and "raw" in value:
            return bytes.fromhex(value["raw"])
        if value is None:
            return self.encode_null()
        t = self.type
        if t in FIXED:
            body = self.encode_fixed(value)
            return body if self.fixed_code() is not None else bytes([len(body)]) + body
        if t in VARLEN:
            if t in ("varbinary", "binary"):
                data = parse_hex(value)
            elif t in ("nvarchar", "nchar"):
                data = str(value).encode("utf-16-le")
            else:
                data = str(value).encode(collation_codec(self.collation))
            if t in ("char", "nchar", "binary") and not self.plp:
                width = self.length * (2 if t == "nchar" else 1)
                pad = b"\x00" if t == "binary" else " ".encode(
                    "utf-16-le" if t == "nchar" else "ascii")
                data = data + pad * ((width - len(data)) // len(pad))
            return self.encode_plp(data) if self.plp else struct.pack("<H", len(data)) + data
        if t == "xml":
            return self.encode_plp(str(value).encode("utf-16-le"))
        if t in DECIMALS:
            return encode_decimal(value, self.precision, self.scale)
        if t == "uniqueidentifier":
            return b"\x10" + uuid.UUID(str(value)).bytes_le
        if t == "date":
            return b"\x03" + encode_date(parse_date(value))
        if t == "time":
            body = encode_time(*parse_time(value), self.scale)
        elif t == "datetime2":
            d, rest = split_date_time(value)
            body = encode_time(*parse_time(rest), self.scale) + encode_date(parse_date(d))
        else:  # datetimeoffset: the wire holds UTC and the offset
            d, rest = split_date_time(value)
            m = re.fullmatch(r"(.*?)([+-])(\d\d):(\d\d)", rest)
            if not m:
                raise ScenarioError(f"datetimeoffset needs an offset: {value!r}")
            offset = (int(m[3]) * 60 + int(m[4])) * (1 if m[2] == "+" else -1)
            secs, frac, digits = parse_time(m[1])
            local = datetime.datetime.combine(parse_date(d), datetime.time()) + \
                datetime.timedelta(seconds=secs - offset * 60)
            utc_secs = local.hour * 3600 + local.minute * 60 + local.second
            body = encode_time(utc_secs, frac, digits, self.scale) + encode_date(local.date()) + \
                struct.pack("<h", offset)
        return bytes([len(body)]) + body

    def encode_null(self):
        t = self.type
        if self.fixed_code() is not None:
            raise ScenarioError(f"column {self.name!r} is NOT NULL; use nullable or a raw value")
        if self.plp:
            return b"\xff" * 8
        if t in VARLEN:
            return b"\xff\xff"
        return b"\x00"

    def encode_fixed(self, value):
        t = self.type
        if t == "bit":
            return b"\x01" if value else b"\x00"
        if t in ("real", "float"):
            v = float(value)  # also "NaN", "inf", "-inf"
            return struct.pack("<f" if t == "real" else "<d", v)
        if t in ("money", "smallmoney"):
            units = DEC.multiply(decimal.Decimal(str(value)), 10000)
            if units != units.to_integral_value():
                raise ScenarioError(f"money value {value!r} has more than 4 decimals")
            units = int(units)
            if t == "smallmoney":
                return struct.pack("<i", units)
            return struct.pack("<iI", units >> 32, units & 0xFFFFFFFF)
        if t == "datetime":
            d, rest = split_date_time(value)
            secs, frac, digits = parse_time(rest)
            ticks = secs * 300 + round(frac * 300 / 10 ** digits)
            days = (parse_date(d) - DATE_EPOCH_1900).days
            return struct.pack("<iI", days, ticks)
        if t == "smalldatetime":
            d, rest = split_date_time(value)
            secs, _, _ = parse_time(rest)
            return struct.pack("<HH", (parse_date(d) - DATE_EPOCH_1900).days, secs // 60)
        fmt = {"tinyint": "<B", "smallint": "<h", "int": "<i", "bigint": "<q"}[t]
        try:
            return struct.pack(fmt, int(value))
        except struct.error as e:
            raise ScenarioError(f"{t} value {value!r}: {e}") from None

    def encode_plp(self, data):
        total = 0xFFFFFFFFFFFFFFFE if self.plp_unknown else len(data)
        out = bytearray(struct.pack("<Q", total))
        step = self.plp_chunk or max(len(data), 1)
        for i in range(0, len(data), step):
            chunk = data[i:i + step]
            out += struct.pack("<I", len(chunk)) + chunk
        return bytes(out + b"\x00\x00\x00\x00")


def parse_hex(value):
    text = str(value)
    if not text.lower().startswith("0x"):
        raise ScenarioError(f"binary values are written 0x…: {value!r}")
    return bytes.fromhex(text[2:])


def split_date_time(value):
    parts = str(value).replace("T", " ").split(" ", 1)
    if len(parts) != 2:
        raise ScenarioError(f"expected 'YYYY-MM-DD HH:MM:SS[.f]': {value!r}")
    return parts[0], parts[1]


def parse_date(text):
    try:
        return datetime.date.fromisoformat(str(text))
    except ValueError:
        raise ScenarioError(f"bad date {text!r}") from None


def parse_time(text):
    """'HH:MM:SS[.fffffff]' -> (whole seconds, fraction as an integer, its digit count)."""
    m = re.fullmatch(r"(\d\d):(\d\d):(\d\d)(?:\.(\d{1,9}))?", str(text))
    if not m:
        raise ScenarioError(f"bad time {text!r}")
    secs = int(m[1]) * 3600 + int(m[2]) * 60 + int(m[3])
    return secs, int(m[4] or 0), len(m[4] or "")


def encode_time(secs, frac, digits, scale):
    if digits > scale:
        raise ScenarioError(f"time fraction has {digits} digits, more than the scale {scale}")
    units = secs * 10 ** scale + frac * 10 ** (scale - digits)
    return units.to_bytes(time_size(scale), "little")


def encode_date(d):
    return (d - DATE_EPOCH_0001).days.to_bytes(3, "little")


def encode_decimal(value, precision, scale):
    v = decimal.Decimal(str(value))
    units = DEC.scaleb(v, scale)
    if units != units.to_integral_value():
        raise ScenarioError(f"decimal value {value!r} has more than {scale} decimals")
    units = int(units)
    size = decimal_size(precision)
    if abs(units) >= 10 ** precision:
        raise ScenarioError(f"decimal value {value!r} exceeds precision {precision}")
    return bytes([size, 0 if units < 0 else 1]) + abs(units).to_bytes(size - 1, "little")


def read_type_info(r):
    """TYPE_INFO of an RPC parameter -> dict describing it."""
    code = r.u8()
    ti = {"code": code}
    fixed_names = {0x30: "tinyint", 0x32: "bit", 0x34: "smallint", 0x38: "int", 0x3A:
                   "smalldatetime", 0x3B: "real", 0x3C: "money", 0x3D: "datetime", 0x3E: "float",
                   0x7A: "smallmoney", 0x7F: "bigint", 0x1F: "null"}
    if code in fixed_names:
        ti["decl"] = fixed_names[code]
        ti["size"] = {"tinyint": 1, "bit": 1, "smallint": 2, "int": 4, "smalldatetime": 4,
                      "real": 4, "money": 8, "datetime": 8, "float": 8, "smallmoney": 4,
                      "bigint": 8, "null": 0}[ti["decl"]]
        ti["fixed"] = True
    elif code in (0x26, 0x68, 0x6D, 0x6E, 0x6F, 0x24):
        size = r.u8()
        names = {0x26: {1: "tinyint", 2: "smallint", 4: "int", 8: "bigint"},
                 0x68: {1: "bit"}, 0x6D: {4: "real", 8: "float"},
                 0x6E: {4: "smallmoney", 8: "money"}, 0x6F: {4: "smalldatetime", 8: "datetime"},
                 0x24: {16: "uniqueidentifier"}}[code]
        if size not in names:
            raise ProtocolError(f"type 0x{code:02X} with impossible length {size}")
        ti["decl"], ti["size"] = names[size], size
    elif code in (0x6A, 0x6C):
        r.u8()
        ti["precision"], ti["scale"] = r.u8(), r.u8()
        ti["decl"] = f"{'decimal' if code == 0x6A else 'numeric'}({ti['precision']},{ti['scale']})"
    elif code == 0x28:
        ti["decl"] = "date"
    elif code in (0x29, 0x2A, 0x2B):
        ti["scale"] = r.u8()
        if ti["scale"] > 7:
            raise ProtocolError(f"time scale {ti['scale']} above 7")
        ti["decl"] = f"{ {0x29: 'time', 0x2A: 'datetime2', 0x2B: 'datetimeoffset'}[code]}({ti['scale']})"
    elif code in (0xA7, 0xAF, 0xE7, 0xEF, 0xA5, 0xAD):
        size = r.u16()
        name = {0xA7: "varchar", 0xAF: "char", 0xE7: "nvarchar", 0xEF: "nchar",
                0xA5: "varbinary", 0xAD: "binary"}[code]
        if code not in (0xA5, 0xAD):
            ti["collation"] = r.take(5)
        ti["plp"] = size == 0xFFFF
        chars = size // 2 if code in (0xE7, 0xEF) else size
        ti["decl"] = f"{name}({'max' if ti['plp'] else chars})"
    elif code in (0x63, 0x23, 0x22):  # ntext, text, image
        r.u32()
        if code != 0x22:
            ti["collation"] = r.take(5)
        ti["decl"] = {0x63: "ntext", 0x23: "text", 0x22: "image"}[code]
    elif code == 0xF1:
        if r.u8():
            raise ProtocolError("xml parameters with a schema are not supported by the peer")
        ti["decl"], ti["plp"] = "xml", True
    else:
        raise ProtocolError(f"unsupported parameter type 0x{code:02X}")
    return ti


def read_plp(r):
    total = r.unpack("<Q")[0]
    if total == 0xFFFFFFFFFFFFFFFF:
        return None
    out = bytearray()
    while True:
        n = r.u32()
        if n == 0:
            break
        out += r.take(n)
    if total != 0xFFFFFFFFFFFFFFFE and total != len(out):
        raise ProtocolError(f"PLP value announces {total} bytes but carries {len(out)}")
    return bytes(out)


def read_value(r, ti):
    """One parameter value -> a JSON-friendly Python value (None for NULL)."""
    code, decl = ti["code"], ti["decl"]
    if ti.get("fixed"):
        data = r.take(ti["size"])
    elif ti.get("plp"):
        data = read_plp(r)
    elif code in (0xA7, 0xAF, 0xE7, 0xEF, 0xA5, 0xAD):
        n = r.u16()
        data = None if n == 0xFFFF else r.take(n)
    elif code in (0x63, 0x23, 0x22):
        n = r.u32()
        data = None if n == 0xFFFFFFFF else r.take(n)
    else:
        n = r.u8()
        data = None if n == 0 else r.take(n)
        expected = ti.get("size")
        if data is not None and expected is not None and n != expected:
            raise ProtocolError(f"{decl} value of {n} bytes")
    if data is None:
        return None
    base = decl.split("(")[0]
    if base in ("tinyint",):
        return data[0]
    if base in ("smallint", "int", "bigint"):
        return int.from_bytes(data, "little", signed=True)
    if base == "bit":
        return data[0] != 0
    if base in ("real", "float"):
        v = struct.unpack("<f" if len(data) == 4 else "<d", data)[0]
        return v if v == v and abs(v) != float("inf") else repr(v)
    if base in ("money", "smallmoney"):
        units = struct.unpack("<i", data)[0] if len(data) == 4 else \
            (struct.unpack("<i", data[:4])[0] << 32) | struct.unpack("<I", data[4:])[0]
        return str(DEC.scaleb(decimal.Decimal(units), -4))
    if base in ("decimal", "numeric"):
        if len(data) < 2:
            raise ProtocolError("decimal value too short")
        units = int.from_bytes(data[1:], "little")
        return str(DEC.scaleb(decimal.Decimal(units if data[0] else -units), -ti["scale"]))
    if base == "uniqueidentifier":
        return str(uuid.UUID(bytes_le=bytes(data)))
    if base in ("datetime", "smalldatetime"):
        if base == "datetime":
            days, ticks = struct.unpack("<iI", data)
            ms = round(ticks * 1000 / 300)
        else:
            days, minutes = struct.unpack("<HH", data)
            ms = minutes * 60000
        dt = datetime.datetime.combine(DATE_EPOCH_1900, datetime.time()) + \
            datetime.timedelta(days=days, milliseconds=ms)
        return dt.strftime("%Y-%m-%d %H:%M:%S.") + f"{dt.microsecond // 1000:03d}"
    if base == "date":
        return decode_date(data).isoformat()
    if base in ("time", "datetime2", "datetimeoffset"):
        return decode_scaled(base, data, ti["scale"])
    if base in ("varbinary", "binary", "image"):
        return "0x" + bytes(data).hex().upper()
    if base in ("nvarchar", "nchar", "ntext", "xml"):
        return decode_utf16(data, "parameter")
    try:
        return bytes(data).decode(collation_codec(ti["collation"]))
    except UnicodeDecodeError as e:
        raise ProtocolError(f"varchar parameter not in its collation's code page ({e.reason})")


def decode_date(data):
    if len(data) != 3:
        raise ProtocolError("date value is not 3 bytes")
    return DATE_EPOCH_0001 + datetime.timedelta(days=int.from_bytes(data, "little"))


def decode_scaled(base, data, scale):
    tlen = time_size(scale)
    want = tlen + {"time": 0, "datetime2": 3, "datetimeoffset": 5}[base]
    if len(data) != want:
        raise ProtocolError(f"{base}({scale}) value of {len(data)} bytes, expected {want}")
    units = int.from_bytes(data[:tlen], "little")
    secs, frac = divmod(units, 10 ** scale)
    if secs >= 86400:
        raise ProtocolError(f"{base} time of day past midnight")
    clock = f"{secs // 3600:02d}:{secs // 60 % 60:02d}:{secs % 60:02d}" + \
        (f".{frac:0{scale}d}" if scale else "")
    if base == "time":
        return clock
    day = decode_date(data[tlen:tlen + 3])
    if base == "datetime2":
        return f"{day.isoformat()} {clock}"
    offset = struct.unpack("<h", data[tlen + 3:])[0]
    local = datetime.datetime.combine(day, datetime.time()) + \
        datetime.timedelta(seconds=secs + offset * 60)
    sign = "+" if offset >= 0 else "-"
    clock = local.strftime("%H:%M:%S") + (f".{frac:0{scale}d}" if scale else "")
    return f"{local.date().isoformat()} {clock}{sign}{abs(offset) // 60:02d}:{abs(offset) % 60:02d}"


# ---------------------------------------------------------------------------------------------
# Tokens

def done_token(kind, status=0, curcmd=0, count=0):
    code = {"DONE": TOK_DONE, "DONEPROC": TOK_DONEPROC, "DONEINPROC": TOK_DONEINPROC}[kind]
    return struct.pack("<BHHQ", code, status, curcmd, count)


def message_token(is_error, number, state, klass, message, server, procedure="", line=1):
    body = struct.pack("<iBB", number, state, klass) + us_varchar(message) + b_varchar(server) + \
        b_varchar(procedure) + struct.pack("<i", line)
    return struct.pack("<BH", TOK_ERROR if is_error else TOK_INFO, len(body)) + body


def envchange_token(kind, new, old):
    body = bytes([kind]) + new + old
    return struct.pack("<BH", TOK_ENVCHANGE, len(body)) + body


def done_status(value):
    if isinstance(value, int):
        return value
    status = 0
    for name in value if isinstance(value, list) else [value]:
        if name not in DONE_BITS:
            raise ScenarioError(f"unknown DONE status {name!r}")
        status |= DONE_BITS[name]
    return status


class Reply:
    """A compiled scenario reply: a list of steps, each ('bytes', b) or a live step."""

    def __init__(self, tokens, server_name):
        if not isinstance(tokens, list):
            raise ScenarioError("a reply is a list of tokens")
        self.steps = []
        columns = None
        for tok in tokens:
            kind = tok.get("token", "").upper() if isinstance(tok, dict) else None
            if kind == "COLMETADATA":
                columns = [Column(c) for c in tok.get("columns", [])]
                if not columns:
                    self.emit(struct.pack("<BH", TOK_COLMETADATA, 0xFFFF))
                else:
                    self.emit(struct.pack("<BH", TOK_COLMETADATA, len(columns)) +
                              b"".join(c.metadata() for c in columns))
            elif kind in ("ROW", "NBCROW"):
                self.emit(encode_row(columns, tok.get("values"), kind == "NBCROW"))
            elif kind == "ROWS":
                self.steps.append(("rows", columns, tok))
                for i in range(min(tok.get("count", 0), 1)):  # fail early on a bad template
                    encode_row(columns, expand_template(tok.get("values"), i), False)
                for row in tok.get("rows", []):
                    encode_row(columns, row, tok.get("nbc", False))
            elif kind in ("DONE", "DONEPROC", "DONEINPROC"):
                self.emit(done_token(kind, done_status(tok.get("status", [])),
                                     tok.get("curcmd", 0), tok.get("count", 0)))
            elif kind in ("ERROR", "INFO"):
                self.emit(message_token(kind == "ERROR", tok.get("number", 50000),
                                        tok.get("state", 1), tok.get("class", 16 if kind ==
                                                                     "ERROR" else 0),
                                        tok.get("message", ""), tok.get("server", server_name),
                                        tok.get("procedure", ""), tok.get("line", 1)))
            elif kind == "ENVCHANGE":
                self.emit(encode_envchange(tok))
            elif kind == "RETURNSTATUS":
                self.emit(struct.pack("<Bi", TOK_RETURNSTATUS, tok.get("value", 0)))
            elif kind == "ORDER":
                cols = tok.get("columns", [])
                self.emit(struct.pack(f"<BH{len(cols)}H", TOK_ORDER, 2 * len(cols), *cols))
            elif kind == "RAW":
                self.emit(bytes.fromhex(tok.get("hex", "")))
            elif kind == "SLEEP":
                self.steps.append(("sleep", tok.get("ms", 0)))
            elif kind == "DROP":
                self.steps.append(("drop",))
            else:
                raise ScenarioError(f"unknown token {tok!r}")

    def emit(self, data):
        self.steps.append(("bytes", data))


def expand_template(values, i):
    def one(v):
        if isinstance(v, str) and "$i" in v:
            text = v.replace("$i", str(i))
            return int(text) if re.fullmatch(r"-?\d+", text) else text
        return v
    return [one(v) for v in values or []]


def encode_row(columns, values, nbc):
    if columns is None:
        raise ScenarioError("a row before any COLMETADATA")
    if not isinstance(values, list) or len(values) != len(columns):
        raise ScenarioError(f"row {values!r} does not match {len(columns)} columns")
    if not nbc:
        return bytes([TOK_ROW]) + b"".join(c.encode(v) for c, v in zip(columns, values))
    bitmap = bytearray((len(columns) + 7) // 8)
    cells = bytearray()
    for i, (c, v) in enumerate(zip(columns, values)):
        if v is None:
            bitmap[i // 8] |= 1 << (i % 8)
        else:
            cells += c.encode(v)
    return bytes([TOK_NBCROW]) + bytes(bitmap) + bytes(cells)


def encode_envchange(tok):
    kind = tok.get("type")
    code = ENVCHANGE_TYPES.get(kind, kind)
    if not isinstance(code, int):
        raise ScenarioError(f"unknown ENVCHANGE type {kind!r}")
    if code in (1, 2, 3, 4):
        return envchange_token(code, b_varchar(str(tok.get("value", ""))),
                               b_varchar(str(tok.get("old", ""))))
    if code == 7:
        return envchange_token(code, b_varbyte(collation_bytes(tok.get("value", DEFAULT_COLLATION))),
                               b"\x00")
    if code == 8:
        return envchange_token(code, b_varbyte(bytes.fromhex(tok["value"])), b"\x00")
    if code in (9, 10):
        return envchange_token(code, b"\x00", b_varbyte(bytes.fromhex(tok["value"])))
    return envchange_token(code, b"\x00", b"\x00")


# ---------------------------------------------------------------------------------------------
# Scenario

class Scenario:
    def __init__(self, path, args):
        try:
            with open(path, encoding="utf-8") as f:
                doc = json.load(f)
        except (OSError, ValueError) as e:
            raise ScenarioError(f"{path}: {e}") from None
        server = doc.get("server", {})
        self.server_name = server.get("name", "quietpeer")
        self.version = [int(x) for x in server.get("version", "16.0.1000").split(".")]
        self.default_database = server.get("database", "master")
        self.collation = server.get("collation", DEFAULT_COLLATION)
        collation_bytes(self.collation)
        login = doc.get("login", {})
        self.user = args.user if args.user is not None else login.get("user")
        self.password = args.password if args.password is not None else login.get("password")
        self.token = args.token if args.token is not None else login.get("token")
        self.fedauth_info = doc.get("fedauth_info")
        self.entries = []
        for entry in doc.get("queries", []):
            if not ("match" in entry or "regex" in entry or "proc" in entry):
                raise ScenarioError(f"query entry without match, regex or proc: {entry!r}")
            try:
                rx = re.compile(entry["regex"], re.S) if "regex" in entry else None
            except re.error as e:
                raise ScenarioError(f"bad regex {entry['regex']!r}: {e}") from None
            self.entries.append({"entry": entry, "regex": rx, "left": entry.get("times"),
                                 "reply": Reply(entry.get("reply", []), self.server_name)})
        self.lock = threading.Lock()

    def find(self, kind, text, proc=None):
        """The reply for a batch (text) or an RPC (proc name, text of sp_executesql's @stmt)."""
        with self.lock:
            for e in self.entries:
                spec = e["entry"]
                if spec.get("kind", kind) != kind or e["left"] == 0:
                    continue
                if "proc" in spec and (proc is None or spec["proc"].lower() != proc.lower()):
                    continue
                if "match" in spec and spec["match"] != text:
                    continue
                if e["regex"] is not None and (text is None or not e["regex"].fullmatch(text)):
                    continue
                if e["left"] is not None:
                    e["left"] -= 1
                return e["reply"]
        return None


# ---------------------------------------------------------------------------------------------
# Transport: TDS packets over the socket, optionally through TLS

class Closed(Exception):
    """The client went away."""


class Transport:
    def __init__(self, sock, spid):
        self.sock, self.spid = sock, spid
        self.tls = None  # ssl.SSLObject once the handshake is done
        self.incoming = self.outgoing = None
        self.inbuf = bytearray()  # clear bytes not yet parsed into packets
        self.packet_size = 4096

    def pump(self, timeout):
        """Reads what is available (waiting up to timeout seconds; None waits for ever)."""
        if self.tls is not None and self.tls.pending():
            self.drain_tls()
            return
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            return
        data = self.sock.recv(65536)
        if not data:
            raise Closed("client closed the connection")
        if self.tls is None:
            self.inbuf += data
        else:
            self.incoming.write(data)
            self.drain_tls()

    def drain_tls(self):
        while True:
            try:
                chunk = self.tls.read(65536)
            except ssl.SSLWantReadError:
                return
            except ssl.SSLZeroReturnError:
                raise Closed("client closed TLS") from None
            except ssl.SSLError as e:
                raise ProtocolError(f"TLS error: {e}") from None
            if not chunk:
                return
            self.inbuf += chunk

    def try_packet(self):
        if len(self.inbuf) < HEADER_LEN:
            return None
        ptype, status, length = struct.unpack(">BBH", self.inbuf[:4])
        if length < HEADER_LEN:
            raise ProtocolError(f"packet length {length} below the header size")
        if length > self.packet_size:
            raise ProtocolError(f"packet of {length} bytes exceeds the packet size "
                                f"{self.packet_size}")
        if len(self.inbuf) < length:
            return None
        payload = bytes(self.inbuf[HEADER_LEN:length])
        del self.inbuf[:length]
        return ptype, status, payload

    def read_packet(self):
        while True:
            pkt = self.try_packet()
            if pkt is not None:
                return pkt
            self.pump(None)

    def read_message(self, first=None):
        """(type, payload) of one whole client message."""
        ptype, status, payload = first or self.read_packet()
        data = bytearray(payload)
        while not status & STATUS_EOM:
            t, status, more = self.read_packet()
            if t != ptype:
                raise ProtocolError(f"packet type 0x{t:02X} inside a message of type 0x{ptype:02X}")
            data += more
            if len(data) > MAX_MESSAGE:
                raise ProtocolError("client message too large")
        return ptype, bytes(data)

    def send_raw(self, data):
        if self.tls is not None:
            self.tls.write(data)
            data = self.outgoing.read()
        self.sock.sendall(data)

    def packet(self, ptype, payload, last, packet_id):
        return struct.pack(">BBHHBB", ptype, STATUS_EOM if last else 0,
                           HEADER_LEN + len(payload), self.spid, packet_id % 256, 0) + payload

    def send_message(self, ptype, payload):
        writer = MessageWriter(self, ptype)
        writer.write(payload)
        writer.finish()


class MessageWriter:
    """Streams one reply message as packets of the negotiated size."""

    def __init__(self, transport, ptype=PKT_REPLY):
        self.t, self.ptype, self.buf, self.packet_id = transport, ptype, bytearray(), 1

    def write(self, data):
        self.buf += data
        room = self.t.packet_size - HEADER_LEN
        while len(self.buf) > room:
            self.send(self.buf[:room], False)
            del self.buf[:room]

    def send(self, payload, last):
        self.t.send_raw(self.t.packet(self.ptype, bytes(payload), last, self.packet_id))
        self.packet_id += 1

    def flush(self):
        """Sends what is buffered now (a short packet, not the last one)."""
        if self.buf:
            self.send(self.buf, False)
            self.buf.clear()

    def finish(self):
        self.send(self.buf, True)
        self.buf.clear()


# ---------------------------------------------------------------------------------------------
# One connection

class Attention(Exception):
    """The client sent an attention while the peer was answering."""


class Connection:
    def __init__(self, peer, sock, conn_id):
        self.peer, self.conn_id = peer, conn_id
        self.t = Transport(sock, 50 + conn_id)
        self.database = peer.scenario.default_database
        self.pending_attention = False

    def log(self, kind, **fields):
        self.peer.log(dict(conn=self.conn_id, kind=kind, **fields))

    def run(self):
        try:
            self.prelogin()
            if self.login():
                self.serve()
        except Closed as e:
            self.log("closed", reason=str(e))
        except (ProtocolError, ssl.SSLError) as e:
            self.log("protocol_error", message=str(e))
            print(f"tds_peer: connection {self.conn_id}: {e}", file=sys.stderr, flush=True)
        except OSError as e:
            self.log("closed", reason=str(e))
        finally:
            try:
                self.t.sock.close()
            except OSError:
                pass

    # PRELOGIN and the TLS handshake carried in PRELOGIN packets.
    def prelogin(self):
        ptype, payload = self.t.read_message()
        if ptype != PKT_PRELOGIN:
            raise ProtocolError(f"expected PRELOGIN, got packet type 0x{ptype:02X}")
        options = parse_prelogin(payload)
        client_enc = options.get(0x01, b"\x02")[0] if options.get(0x01) else ENCRYPT_NOT_SUP
        server_enc = self.peer.encrypt
        # Negotiation table of the protocol: what the peer answers and how much is encrypted.
        if server_enc == ENCRYPT_NOT_SUP or client_enc == ENCRYPT_NOT_SUP:
            answer, tls = ENCRYPT_NOT_SUP, "none"
            if server_enc == ENCRYPT_REQ:
                answer = ENCRYPT_REQ  # the server insists; it drops the connection below
        elif server_enc == ENCRYPT_OFF and client_enc == ENCRYPT_OFF:
            answer, tls = ENCRYPT_OFF, "login"
        elif client_enc == ENCRYPT_OFF:
            answer, tls = ENCRYPT_REQ, "full"
        else:
            answer, tls = ENCRYPT_ON, "full"
        fedauth = options.get(0x06)
        self.log("prelogin", client_encryption=ENCRYPT_BY_VALUE.get(client_enc, client_enc),
                 answer=ENCRYPT_BY_VALUE[answer], tls=tls,
                 fedauth_required=fedauth[0] if fedauth else None)
        reply = [(0x00, bytes(self.peer.scenario.version[:2]) +
                  struct.pack(">H", self.peer.scenario.version[2]) + b"\x00\x00"),
                 (0x01, bytes([answer])), (0x02, b"\x00"), (0x03, b""), (0x04, b"\x00")]
        if fedauth is not None:
            required = 1 if (self.peer.scenario.token or self.peer.scenario.fedauth_info) else 0
            reply.append((0x06, bytes([required])))
        self.t.send_message(PKT_REPLY, build_prelogin(reply))
        if server_enc == ENCRYPT_REQ and client_enc == ENCRYPT_NOT_SUP:
            raise Closed("client cannot encrypt and the peer requires it")
        self.tls_mode = tls
        if tls != "none":
            self.handshake()

    def handshake(self):
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        obj = self.peer.tls_context().wrap_bio(incoming, outgoing, server_side=True)
        while True:
            try:
                obj.do_handshake()
                break
            except ssl.SSLWantReadError:
                pass
            except ssl.SSLError as e:
                # Typically the client refused the certificate: it says so with an alert.
                self.log("tls_failed", message=str(e))
                raise Closed("TLS handshake failed") from None
            out = outgoing.read()
            if out:
                self.t.send_message(PKT_PRELOGIN, out)
            ptype, status, payload = self.t.read_packet()
            if ptype != PKT_PRELOGIN:
                raise ProtocolError(f"packet type 0x{ptype:02X} during the TLS handshake")
            incoming.write(payload)
        out = outgoing.read()
        if out:
            self.t.send_message(PKT_PRELOGIN, out)
        if self.t.inbuf:  # records sent straight after the handshake, already buffered
            incoming.write(bytes(self.t.inbuf))
            self.t.inbuf.clear()
        self.t.tls, self.t.incoming, self.t.outgoing = obj, incoming, outgoing
        self.log("tls", version=obj.version(), cipher=obj.cipher()[0])

    # LOGIN7 and its answer.
    def login(self):
        first = self.t.read_packet()
        if self.tls_mode == "login":
            # Only the first packet of the login travels through TLS; all else is clear.
            self.t.tls = None
        ptype, payload = self.t.read_message(first)
        if ptype != PKT_LOGIN7:
            raise ProtocolError(f"expected LOGIN7, got packet type 0x{ptype:02X}")
        login = parse_login7(payload)
        self.login_database, self.login_packet_size = login["database"], login["packet_size"]
        sc = self.peer.scenario
        fed = login.pop("fedauth", None)
        record = dict(login)
        record.pop("password")
        if fed is None:
            ok = sc.user is not None and login["user"] == sc.user and login["password"] == sc.password
            record["password_ok"] = ok
            self.log("login", **record)
            return self.finish_login(ok, login["user"], None)
        record["fedauth"] = {k: v for k, v in fed.items() if k != "token"}
        if fed["library"] == FEDAUTH_LIB_SECURITYTOKEN:
            ok = sc.token is not None and fed["token"] == sc.token
            record["token_ok"] = ok
            self.log("login", **record)
            return self.finish_login(ok, "", fed)
        self.log("login", **record)
        if not sc.fedauth_info:
            return self.finish_login(False, "", fed)
        # Token obtained by the client after it learned where to ask: FEDAUTHINFO, then a
        # FEDAUTH_TOKEN message.
        self.t.send_message(PKT_REPLY, fedauth_info_token(sc.fedauth_info))
        ptype, payload = self.t.read_message()
        if ptype != PKT_FEDAUTH_TOKEN:
            raise ProtocolError(f"expected FEDAUTH_TOKEN, got packet type 0x{ptype:02X}")
        r = Reader(payload, "FEDAUTH_TOKEN")
        data_len = r.u32()
        if data_len > r.left():
            raise ProtocolError("FEDAUTH_TOKEN length beyond the message")
        token = r.utf16(r.u32() // 2)
        ok = sc.token is not None and token == sc.token
        self.log("fedauth_token", token_ok=ok)
        return self.finish_login(ok, "", fed)

    def finish_login(self, ok, user, fed):
        sc = self.peer.scenario
        if not ok:
            shown = user if fed is None else "<token-identified principal>"
            self.t.send_message(PKT_REPLY, message_token(
                True, 18456, 1, 14, f"Login failed for user '{shown}'.", sc.server_name) +
                done_token("DONE", DONE_BITS["error"]))
            raise Closed("login refused")
        db = self.login_database or sc.default_database
        self.database = db
        size = self.login_packet_size
        size = size if 512 <= size <= 32767 else 4096
        out = envchange_token(1, b_varchar(db), b_varchar("master"))
        out += message_token(False, 5701, 2, 0, f"Changed database context to '{db}'.",
                             sc.server_name)
        out += envchange_token(7, b_varbyte(collation_bytes(sc.collation)), b"\x00")
        out += envchange_token(2, b_varchar("us_english"), b"\x00")
        out += message_token(False, 5703, 1, 0, "Changed language setting to us_english.",
                             sc.server_name)
        prog = b"\x01" + struct.pack(">I", TDS74) + b_varchar("Microsoft SQL Server") + \
            bytes([sc.version[0], sc.version[1], sc.version[2] >> 8, sc.version[2] & 0xFF])
        out += struct.pack("<BH", TOK_LOGINACK, len(prog)) + prog
        out += envchange_token(4, b_varchar(str(size)), b_varchar(str(self.login_packet_size)))
        if fed is not None:
            out += bytes([TOK_FEATUREEXTACK, FEATURE_FEDAUTH]) + struct.pack("<I", 0) + b"\xff"
        out += done_token("DONE")
        self.t.send_message(PKT_REPLY, out)
        self.t.packet_size = size
        return True

    # Requests after the login.
    def serve(self):
        while True:
            pkt = self.t.read_packet()
            if pkt[0] == PKT_ATTENTION:
                self.log("attention", during="idle")
                self.t.send_message(PKT_REPLY, done_token("DONE", DONE_BITS["attn"]))
                continue
            ptype, payload = self.t.read_message(pkt)
            if ptype == PKT_BATCH:
                r = Reader(payload, "SQL batch")
                headers = read_all_headers(r)
                text = r.utf16(r.left() // 2)
                if r.left():
                    raise ProtocolError("SQL batch text has an odd byte count")
                self.log("batch", text=text, **headers)
                reply = self.peer.scenario.find("batch", text)
                writer = MessageWriter(self.t)
                if self.answer(reply, text, False, writer) == "done":
                    writer.finish()
            elif ptype == PKT_RPC:
                r = Reader(payload, "RPC")
                headers = read_all_headers(r)
                calls = read_rpcs(r)
                writer = MessageWriter(self.t)
                for call in calls:
                    self.log("rpc", **call, **headers)
                    stmt = None
                    if call["proc"].lower() == "sp_executesql" and call["params"]:
                        stmt = call["params"][0]["value"]
                    reply = self.peer.scenario.find("rpc", stmt, call["proc"])
                    if self.answer(reply, stmt or call["proc"], True, writer) == "attention":
                        break  # the reply message is complete: the rest is cancelled
                else:
                    writer.finish()
            else:
                self.log("unsupported_request", type=ptype)
                self.t.send_message(PKT_REPLY, message_token(
                    True, 50000, 1, 16, f"Request type 0x{ptype:02X} is not supported by this "
                    "server.", self.peer.scenario.server_name) + done_token("DONE", 2))

    def answer(self, reply, text, rpc, writer):
        """Plays one reply into writer: "done", or "attention" when it ended the message and
        acknowledged the attention. A scripted drop raises Closed."""
        if reply is None:
            writer.write(message_token(True, 50000, 1, 16, f"No scripted reply for: {text}",
                                       self.peer.scenario.server_name))
            writer.write(done_token("DONEPROC" if rpc else "DONE", DONE_BITS["error"]))
        else:
            try:
                for step in reply.steps:
                    if step[0] == "bytes":
                        writer.write(step[1])
                    elif step[0] == "rows":
                        self.stream_rows(writer, step[1], step[2])
                    elif step[0] == "sleep":
                        writer.flush()
                        self.wait_attention(step[1] / 1000.0)
                    elif step[0] == "drop":
                        writer.flush()
                        self.log("dropped")
                        self.t.sock.shutdown(socket.SHUT_RDWR)
                        raise Closed("dropped by the scenario")
            except Attention:
                # The reply in progress is ended where it stands (at a token boundary), and the
                # acknowledgement follows as a message of its own.
                self.log("attention", during="reply")
                writer.finish()
                self.t.send_message(PKT_REPLY, done_token("DONE", DONE_BITS["attn"]))
                return "attention"
        return "done"

    def stream_rows(self, writer, columns, tok):
        delay = tok.get("delay_ms", 0) / 1000.0
        nbc = tok.get("nbc", False)
        rows = tok.get("rows")
        source = rows if rows is not None else (
            expand_template(tok.get("values"), i) for i in range(tok.get("count", 0)))
        for values in source:
            writer.write(encode_row(columns, values, nbc and None in values))
            if delay:
                writer.flush()
                self.wait_attention(delay)
            elif self.attention_arrived():
                raise Attention()

    def wait_attention(self, seconds):
        end = time.monotonic() + seconds
        while True:
            if self.attention_arrived():
                raise Attention()
            left = end - time.monotonic()
            if left <= 0:
                return
            self.t.pump(min(left, 0.05))

    def attention_arrived(self):
        self.t.pump(0)
        pkt = self.t.try_packet()
        if pkt is None:
            return False
        if pkt[0] != PKT_ATTENTION:
            raise ProtocolError(f"packet type 0x{pkt[0]:02X} while the peer was answering")
        return True


def parse_prelogin(payload):
    r = Reader(payload, "PRELOGIN")
    options = {}
    while True:
        token = r.u8()
        if token == 0xFF:
            break
        offset, length = struct.unpack(">HH", r.take(4))
        if offset + length > len(payload):
            raise ProtocolError(f"PRELOGIN option 0x{token:02X} points past the message")
        options[token] = payload[offset:offset + length]
    return options


def build_prelogin(options):
    table = bytearray()
    data = bytearray()
    start = len(options) * 5 + 1
    for token, value in options:
        table += struct.pack(">BHH", token, start + len(data), len(value))
        data += value
    return bytes(table + b"\xff" + data)


def parse_login7(payload):
    r = Reader(payload, "LOGIN7")
    if len(payload) < 94:
        raise ProtocolError(f"LOGIN7 of {len(payload)} bytes, shorter than its fixed part")
    length, version, packet_size, _, pid, _ = struct.unpack("<IIIIII", r.take(24))
    if length != len(payload):
        raise ProtocolError(f"LOGIN7 announces {length} bytes but carries {len(payload)}")
    flags1, flags2, type_flags, flags3 = r.take(4)
    r.take(8)  # time zone, LCID

    def field(offset, chars, what):
        if offset + chars * 2 > len(payload):
            raise ProtocolError(f"LOGIN7 {what} lies past the message")
        return payload[offset:offset + chars * 2]

    names = ["host", "user", "password", "app", "server", "extension", "library",
             "language", "database"]
    raw = {}
    for name in names:
        offset, count = r.unpack("<HH")
        raw[name] = (offset, count)
    client_id = r.take(6)
    r.take(4 * 3 + 4)  # SSPI, attach file, change password, SSPI long
    out = {"tds_version": f"0x{version:08X}", "packet_size": packet_size, "client_pid": pid,
           "option_flags": [flags1, flags2, type_flags, flags3], "client_id": client_id.hex()}
    for name in names:
        if name == "extension":
            continue
        data = field(*raw[name], name)
        if name == "password":
            data = bytes(((b ^ 0xA5) << 4 & 0xF0) | ((b ^ 0xA5) >> 4) for b in data)
        out[name] = decode_utf16(data, f"LOGIN7 {name}")
    fedauth = None
    features = []
    if flags3 & 0x10:
        offset, count = raw["extension"]
        if count < 4 or offset + 4 > len(payload):
            raise ProtocolError("LOGIN7 extension field too short")
        fr = Reader(payload, "LOGIN7 feature extension")
        fr.pos = struct.unpack_from("<I", payload, offset)[0]
        if fr.pos > len(payload):
            raise ProtocolError("LOGIN7 feature extension points past the message")
        while True:
            fid = fr.u8()
            if fid == 0xFF:
                break
            data = fr.take(fr.u32())
            features.append(fid)
            if fid == FEATURE_FEDAUTH:
                fedauth = parse_fedauth_feature(data)
    out["features"] = features
    out["fedauth"] = fedauth
    return out


def parse_fedauth_feature(data):
    r = Reader(data, "FEDAUTH feature")
    options = r.u8()
    fed = {"library": options >> 1, "echo": options & 1}
    if fed["library"] == FEDAUTH_LIB_SECURITYTOKEN:
        n = r.u32()
        fed["token"] = decode_utf16(r.take(n), "FEDAUTH token")
        fed["nonce"] = r.left() == 32
    elif fed["library"] == FEDAUTH_LIB_MSAL:
        fed["workflow"] = r.u8()
    else:
        raise ProtocolError(f"unknown FEDAUTH library {fed['library']}")
    return fed


def fedauth_info_token(info):
    opts = [(0x02, info.get("spn", "")), (0x01, info.get("sts_url", ""))]
    data = bytearray()
    table = bytearray()
    start = 4 + 9 * len(opts)
    for ident, text in opts:
        value = text.encode("utf-16-le")
        table += struct.pack("<BII", ident, len(value), start + len(data))
        data += value
    body = struct.pack("<I", len(opts)) + table + data
    return struct.pack("<BI", TOK_FEDAUTHINFO, len(body)) + body + done_token("DONE")


def read_all_headers(r):
    total = r.u32()
    if total < 4 or total - 4 > r.left():
        raise ProtocolError(f"ALL_HEADERS length {total} is impossible")
    hr = Reader(r.take(total - 4), "ALL_HEADERS")
    out = {}
    while hr.left():
        length, htype = hr.u32(), hr.u16()
        if length < 6:
            raise ProtocolError(f"ALL_HEADERS entry of length {length}")
        data = hr.take(length - 6)
        if htype == 2:
            if len(data) != 12:
                raise ProtocolError("transaction descriptor header is not 12 bytes")
            out["transaction"] = data[:8].hex()
            out["outstanding_requests"] = struct.unpack("<I", data[8:])[0]
    if "transaction" not in out:
        raise ProtocolError("request without a transaction descriptor header")
    return out


def read_rpcs(r):
    calls = []
    while True:
        n = r.u16()
        if n == 0xFFFF:
            proc_id = r.u16()
            proc = {PROC_SP_EXECUTESQL: "sp_executesql"}.get(proc_id, f"#{proc_id}")
        else:
            proc_id, proc = None, r.utf16(n)
        flags = r.u16()
        params = []
        while r.left() and r.data[r.pos] not in (0xFF, 0x80):
            name = r.utf16(r.u8())
            status = r.u8()
            ti = read_type_info(r)
            params.append({"name": name, "type": ti["decl"], "output": bool(status & 1),
                           "value": read_value(r, ti)})
        calls.append({"proc": proc, "proc_id": proc_id, "flags": flags, "params": params})
        if not r.left():
            return calls
        r.u8()  # separator between RPCs of one request
        if not r.left():
            return calls


# ---------------------------------------------------------------------------------------------
# The listener

class Peer:
    def __init__(self, args, stop):
        self.args, self.stop = args, stop
        self.scenario = Scenario(args.scenario, args)
        self.encrypt = ENCRYPT_NAMES[args.encrypt]
        self.log_lock = threading.Lock()
        self.log_file = open(args.log, "a", encoding="utf-8") if args.log else None
        self.conns = set()
        self.ctx = None
        self.tmpdir = None
        if self.encrypt != ENCRYPT_NOT_SUP:
            self.ctx = self.make_context()

    def make_context(self):
        cert, key = self.args.cert, self.args.key
        if not cert:
            # No certificate given: a throw-away self-signed one, as a fresh server has.
            self.tmpdir = tempfile.TemporaryDirectory(prefix="tds_peer.")
            cert = os.path.join(self.tmpdir.name, "cert.pem")
            key = os.path.join(self.tmpdir.name, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:prime256v1", "-nodes",
                            "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                            "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                           check=True, capture_output=True)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        # SQL Server speaks TLS 1.2 inside PRELOGIN; clients of TDS 7.4 expect no more.
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(cert, key)
        return ctx

    def tls_context(self):
        if self.ctx is None:
            raise ProtocolError("encryption agreed but the peer has no certificate")
        return self.ctx

    def log(self, record):
        line = json.dumps(record, ensure_ascii=False)
        with self.log_lock:
            if self.log_file:
                self.log_file.write(line + "\n")
                self.log_file.flush()
            if self.args.verbose:
                print(line, file=sys.stderr, flush=True)

    def serve(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.args.port))
        listener.listen(16)
        listener.settimeout(0.1)
        port = listener.getsockname()[1]
        if self.args.port_file:
            tmp = self.args.port_file + ".part"
            with open(tmp, "w") as f:
                f.write(f"{port}\n")
            os.replace(tmp, self.args.port_file)
        print(port, flush=True)
        deadline = time.monotonic() + self.args.max_seconds
        conn_id = 0
        while not self.stop.is_set() and time.monotonic() < deadline:
            try:
                sock, _ = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            conn_id += 1
            sock.settimeout(None)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.conns.add(sock)
            conn = Connection(self, sock, conn_id)
            threading.Thread(target=self.run_conn, args=(conn, sock), daemon=True).start()
        listener.close()
        for sock in list(self.conns):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        if self.tmpdir:
            self.tmpdir.cleanup()

    def run_conn(self, conn, sock):
        try:
            conn.run()
        finally:
            self.conns.discard(sock)


def main():
    ap = argparse.ArgumentParser(description="Scripted TDS 7.4 peer for client tests.")
    ap.add_argument("--scenario", required=True, help="JSON scenario file")
    ap.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: a free one)")
    ap.add_argument("--port-file", help="write the bound port here once listening")
    ap.add_argument("--log", help="append what clients sent here, one JSON object a line")
    ap.add_argument("--encrypt", choices=sorted(ENCRYPT_NAMES), default="off",
                    help="the server's encryption setting (default off: login-only TLS)")
    ap.add_argument("--cert", help="PEM certificate (chain) for TLS")
    ap.add_argument("--key", help="PEM private key for TLS")
    ap.add_argument("--user", help="accepted login name (overrides the scenario)")
    ap.add_argument("--password", help="accepted password (overrides the scenario)")
    ap.add_argument("--token", help="accepted access token (overrides the scenario)")
    ap.add_argument("--max-seconds", type=float, default=600, help="stop by itself after this")
    ap.add_argument("--verbose", action="store_true", help="also log to stderr")
    args = ap.parse_args()
    if bool(args.cert) != bool(args.key):
        ap.error("--cert and --key go together")
    stop = threading.Event()

    def on_signal(signum, frame):
        stop.set()
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    try:
        peer = Peer(args, stop)
    except (ScenarioError, OSError, ssl.SSLError, subprocess.CalledProcessError) as e:
        print(f"tds_peer: {e}", file=sys.stderr)
        return 2
    if not stop.is_set():
        peer.serve()
    return 0


if __name__ == "__main__":
    sys.exit(main())
