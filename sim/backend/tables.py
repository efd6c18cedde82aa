"""REST tables over SQLite, answering as PostgREST does for the queries the control panel sends.

Rows live in SQLite; filtering, ordering and paging happen here in Python so that the semantics
are PostgreSQL's (typed literals, NULL never matching a comparison, NULLS FIRST on descending
order, timestamps compared as instants) rather than SQLite's loose typing.

Tables and their columns (PostgreSQL type in brackets):
  tavro_ads      id [bigint identity], found_at [timestamptz, default now], suspicious [boolean,
                 default false], screenshot_url [text], screenshot_urls [text[]], advertiser,
                 caption, cta, landing_url, reason [text]
  tavro_codes    id [bigint identity], captured_at [timestamptz, default now], used [boolean,
                 default false], code [text], source [text], duration_days [integer],
                 note [text]
  tavro_config   id [bigint, no default], then the 25 behaviour settings, each defaulting to the
                 tools' built-in value (double precision, integer or boolean)
  tavro_formats  id [bigint identity], found_at [timestamptz, default now], name, description
                 [text], example_ad_id [bigint]

Supported: select (columns, `*`, `alias:column`), filters eq/neq/gt/gte/lt/lte/in/is with an
optional not., order (asc/desc, nullsfirst/nullslast), limit, offset, the Range header with
Prefer count=exact, insert and upsert (Prefer resolution=merge-duplicates|ignore-duplicates,
on_conflict on the primary key), PATCH and DELETE (both refuse to run without a filter, as the
hosted service does), Prefer return=minimal|representation.

Reads return at most `max_rows` rows (the hosted service's max-rows, 1,000 by default): the page
starts where the offset or Range asks and stops after that many rows, whatever limit was asked
for, while an exact count still counts every matching row. Current PostgREST applies max-rows
to reads only (it stopped capping the rows sent back by writes, which hid rows that were
written), so POST, PATCH and DELETE with return=representation send every row they wrote here
too.
"""

import datetime
import json
import math
import re
import time
from functools import cmp_to_key
from urllib.parse import parse_qsl

from wire import json_reply, Reply

NOW = object()  # column default: the moment of the insert

PG_TYPE_NAMES = {
    "int8": "bigint",
    "int4": "integer",
    "float8": "double precision",
    "bool": "boolean",
    "text": "text",
    "timestamptz": "timestamp with time zone",
    "text[]": "text[]",
}

# The tools' built-in behaviour settings; the config row's columns default to them.
CONFIG_SETTINGS = [
    ("dwell_min", "float8", 3.5),
    ("dwell_max", "float8", 9.0),
    ("swipe_duration_min", "float8", 0.45),
    ("swipe_duration_max", "float8", 0.75),
    ("swipe_jitter_px", "int4", 30),
    ("post_swipe_delay_min", "float8", 2.0),
    ("post_swipe_delay_max", "float8", 3.5),
    ("long_pause_every_min", "int4", 15),
    ("long_pause_every_max", "int4", 25),
    ("long_pause_min", "int4", 20),
    ("long_pause_max", "int4", 60),
    ("session_max_minutes", "int4", 180),
    ("carousel_capture", "bool", True),
    ("carousel_max_slides", "int4", 10),
    ("carousel_delay_min", "float8", 1.2),
    ("carousel_delay_max", "float8", 2.5),
    ("config_poll_videos", "int4", 10),
    ("capture_frames", "int4", 3),
    ("browse_slideshows", "bool", True),
    ("browse_slideshow_chance", "float8", 0.18),
    ("browse_slideshow_max", "int4", 3),
    ("like_niche_ads", "bool", False),
    ("like_chance", "float8", 0.4),
    ("like_max_per_window", "int4", 50),
    ("like_window_minutes", "int4", 120),
]


class Column:
    __slots__ = ("name", "kind", "primary", "identity", "default")

    def __init__(self, name, kind, primary=False, identity=False, default=None):
        self.name = name
        self.kind = kind
        self.primary = primary
        self.identity = identity
        self.default = default


def _identity():
    return Column("id", "int8", primary=True, identity=True)


SCHEMA = {
    "tavro_ads": [
        _identity(),
        Column("found_at", "timestamptz", default=NOW),
        Column("suspicious", "bool", default=False),
        Column("screenshot_url", "text"),
        Column("screenshot_urls", "text[]"),
        Column("advertiser", "text"),
        Column("caption", "text"),
        Column("cta", "text"),
        Column("landing_url", "text"),
        Column("reason", "text"),
    ],
    "tavro_codes": [
        _identity(),
        Column("captured_at", "timestamptz", default=NOW),
        Column("used", "bool", default=False),
        Column("code", "text"),
        Column("source", "text"),
        # What the code grabber writes beside the code: the authorization period it chose and
        # the user's note.
        Column("duration_days", "int4"),
        Column("note", "text"),
    ],
    "tavro_config": [Column("id", "int8", primary=True)]
    + [Column(name, kind, default=value) for name, kind, value in CONFIG_SETTINGS],
    "tavro_formats": [
        _identity(),
        Column("found_at", "timestamptz", default=NOW),
        Column("name", "text"),
        Column("description", "text"),
        Column("example_ad_id", "int8"),
    ],
}

_SQLITE_TYPES = {
    "int8": "INTEGER", "int4": "INTEGER", "bool": "INTEGER", "timestamptz": "INTEGER",
    # Floats travel as text so that NaN and infinities survive (SQLite stores NaN as NULL).
    "float8": "TEXT", "text": "TEXT", "text[]": "TEXT",
}

_INT_LIMITS = {"int8": 2 ** 63, "int4": 2 ** 31}
_WS = " \t\n\r\f\v"
_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


class PgError(Exception):
    """A failure answered with PostgREST's error object."""

    def __init__(self, status, code, message, details=None, hint=None, headers=None):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message
        self.details = details
        self.hint = hint
        self.headers = headers or []

    def reply(self):
        body = {"code": self.code, "details": self.details, "hint": self.hint,
                "message": self.message}
        return json_reply(self.status, body, self.headers)


def _syntax(kind, text):
    message = 'invalid input syntax for type %s: "%s"' % (PG_TYPE_NAMES[kind], text)
    return PgError(400, "22P02", message)


def _parse_error(what, text, details):
    message = '"failed to parse %s (%s)" (line 1, column 1)' % (what, text)
    return PgError(400, "PGRST100", message, details)


def _duplicate(table, column, key):
    return PgError(409, "23505", 'duplicate key value violates unique constraint "%s_pkey"' % table,
                   "Key (%s)=(%s) already exists." % (column, key))


# ---------------------------------------------------------------- literals


# PostgreSQL's input functions allow ASCII white space around a value, and nothing else.
_INT_RE = re.compile(r"[ \t\n\r\f\v]*([+-]?[0-9]+)[ \t\n\r\f\v]*")
_FLOAT_RE = re.compile(
    r"[ \t\n\r\f\v]*"
    r"([+-]?(?:(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|inf|infinity|nan))"
    r"[ \t\n\r\f\v]*", re.IGNORECASE)
_TS_RE = re.compile(
    r"[ \t\n\r\f\v]*([0-9]{4})-([0-9]{1,2})-([0-9]{1,2})"
    r"(?:[Tt ]([0-9]{1,2}):([0-9]{2})(?::([0-9]{2})(?:\.([0-9]+))?)?"
    r"[ \t]*([Zz]|[+-][0-9]{2}(?::?[0-9]{2})?)?)?[ \t\n\r\f\v]*")


def _parse_bool(text):
    word = text.strip(_WS).lower()
    if word:
        if "true".startswith(word) or "yes".startswith(word) or word in ("on", "1"):
            return True
        if "false".startswith(word) or "no".startswith(word) or word in ("off", "of", "0"):
            return False
    raise _syntax("bool", text)


def _parse_float(text):
    m = _FLOAT_RE.fullmatch(text)
    if not m:
        raise _syntax("float8", text)
    value = float(m.group(1))
    if math.isinf(value) and "inf" not in m.group(1).lower():
        raise PgError(400, "22003", '"%s" is out of range for type double precision' % text)
    return value


def parse_timestamp(text):
    """Text as PostgreSQL reads a timestamptz (a missing offset means UTC) → microseconds."""
    m = _TS_RE.fullmatch(text)
    if not m:
        raise PgError(400, "22007",
                      'invalid input syntax for type timestamp with time zone: "%s"' % text)
    year, month, day, hour, minute, second, fraction, zone = m.groups()
    try:
        moment = datetime.datetime(int(year), int(month), int(day), int(hour or 0),
                                   int(minute or 0), int(second or 0), tzinfo=datetime.timezone.utc)
    except ValueError:
        raise PgError(400, "22008", 'date/time field value out of range: "%s"' % text) from None
    micros = (moment - _EPOCH) // datetime.timedelta(microseconds=1)
    if fraction:
        micros += round(int(fraction[:7].ljust(7, "0")) / 10)
    if zone and zone not in "Zz":
        sign = -1 if zone[0] == "-" else 1
        digits = zone[1:].replace(":", "")
        offset_min = int(digits[:2]) * 60 + int(digits[2:4] or 0)
        micros -= sign * offset_min * 60_000_000
    return micros


def format_timestamp(micros):
    """Microseconds → the text PostgreSQL gives a timestamptz in JSON, in UTC."""
    moment = _EPOCH + datetime.timedelta(microseconds=micros)
    text = moment.strftime("%Y-%m-%dT%H:%M:%S")
    if moment.microsecond:
        text += ("." + "%06d" % moment.microsecond).rstrip("0")
    return text + "+00:00"


def _parse_array(text):
    inner = text.strip(_WS)
    if len(inner) < 2 or inner[0] != "{" or inner[-1] != "}":
        raise PgError(400, "22P02", 'malformed array literal: "%s"' % text)
    inner = inner[1:-1]
    items = []
    i = 0
    if not inner.strip(_WS):
        return items
    while True:
        while i < len(inner) and inner[i] in _WS:
            i += 1
        if i < len(inner) and inner[i] == '"':
            item, i = _quoted_item(inner, i, text)
            items.append(item)
        else:
            start = i
            while i < len(inner) and inner[i] != ",":
                i += 1
            word = inner[start:i].strip(_WS)
            if not word or '"' in word:
                raise PgError(400, "22P02", 'malformed array literal: "%s"' % text)
            items.append(None if word.upper() == "NULL" else word)
        while i < len(inner) and inner[i] in _WS:
            i += 1
        if i == len(inner):
            return items
        if inner[i] != ",":
            raise PgError(400, "22P02", 'malformed array literal: "%s"' % text)
        i += 1


def _quoted_item(text, i, whole):
    """A double-quoted item starting at text[i]; backslash escapes the next character."""
    out = []
    i += 1
    while i < len(text):
        ch = text[i]
        if ch == "\\" and i + 1 < len(text):
            out.append(text[i + 1])
            i += 2
        elif ch == '"':
            return "".join(out), i + 1
        else:
            out.append(ch)
            i += 1
    raise PgError(400, "22P02", 'malformed array literal: "%s"' % whole)


def parse_literal(kind, text):
    """A filter value or a JSON scalar's text read as a literal of the column's type."""
    if kind in _INT_LIMITS:
        m = _INT_RE.fullmatch(text)
        if not m:
            raise _syntax(kind, text)
        value = int(m.group(1))
        if not -_INT_LIMITS[kind] <= value < _INT_LIMITS[kind]:
            raise PgError(400, "22003", 'value "%s" is out of range for type %s'
                          % (text, PG_TYPE_NAMES[kind]))
        return value
    if kind == "float8":
        return _parse_float(text)
    if kind == "bool":
        return _parse_bool(text)
    if kind == "timestamptz":
        return parse_timestamp(text)
    if kind == "text[]":
        return _parse_array(text)
    return text


def _json_scalar_text(value):
    if isinstance(value, str):
        return value
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def from_json(kind, value):
    """A JSON body value stored into a column, read the way json_populate_record reads it."""
    if value is None:
        return None
    if kind == "text[]" and isinstance(value, list):
        return [None if item is None else _json_scalar_text(item) for item in value]
    return parse_literal(kind, _json_scalar_text(value))


def to_json(kind, value):
    if value is None:
        return None
    if kind == "timestamptz":
        return format_timestamp(value)
    if kind == "float8":
        if math.isnan(value):
            return "NaN"
        if math.isinf(value):
            return "Infinity" if value > 0 else "-Infinity"
        # PostgreSQL prints an integral double without a fraction (9, not 9.0).
        if value.is_integer() and abs(value) < 1e15:
            return int(value)
    return value


# Kind → (to SQLite, from SQLite); the other kinds are stored as they are.
_SQLITE_CODECS = {
    "bool": (int, bool),
    "float8": (repr, float),
    "text[]": (lambda value: json.dumps(value, ensure_ascii=False), json.loads),
}


def _to_sqlite(kind, value):
    codec = _SQLITE_CODECS.get(kind)
    return value if value is None or codec is None else codec[0](value)


def _from_sqlite(kind, value):
    codec = _SQLITE_CODECS.get(kind)
    return value if value is None or codec is None else codec[1](value)


# ---------------------------------------------------------------- query parsing

_OPERATORS = ("eq", "neq", "gt", "gte", "lt", "lte", "in", "is")
_RESERVED = ("select", "order", "limit", "offset", "on_conflict", "columns", "apikey")


def _parse_in_list(raw):
    """`(a,"b,c",d)` → items. A quoted item may hold `,` and `)` and uses `\\` escapes; an
    unquoted item runs to the next `,` or `)`; nothing may follow the closing parenthesis."""
    whole = "in." + raw
    if not raw.startswith("("):
        raise _parse_error("filter", whole, 'unexpected "%s" expecting "("' % raw[:1])
    if raw == "()":
        return []
    items, i = [], 1
    while True:
        if i < len(raw) and raw[i] == '"':
            out = []
            i += 1
            while i < len(raw) and raw[i] != '"':
                if raw[i] == "\\" and i + 1 < len(raw):
                    i += 1
                out.append(raw[i])
                i += 1
            if i >= len(raw):
                raise _parse_error("filter", whole, 'unexpected end of input expecting "\\""')
            i += 1
            items.append("".join(out))
        else:
            start = i
            while i < len(raw) and raw[i] not in ",)":
                i += 1
            items.append(raw[start:i])
        if i >= len(raw):
            raise _parse_error("filter", whole, 'unexpected end of input expecting "," or ")"')
        if raw[i] == ")":
            if i != len(raw) - 1:
                raise _parse_error("filter", whole,
                                   'unexpected "%s" expecting end of input' % raw[i + 1])
            return items
        if raw[i] != ",":
            raise _parse_error("filter", whole, 'unexpected "%s" expecting "," or ")"' % raw[i])
        i += 1


class Filter:
    __slots__ = ("column", "op", "negate", "raw", "items", "value")

    def __init__(self, column, op, negate, raw):
        self.column = column
        self.op = op
        self.negate = negate
        self.raw = raw
        self.items = _parse_in_list(raw) if op == "in" else None
        self.value = None
        if op == "is" and raw.lower() not in ("null", "true", "false", "unknown"):
            unexpected = 'unexpected "%s"' % raw[0] if raw else "unexpected end of input"
            raise _parse_error("filter", "is." + raw,
                               unexpected + " expecting null or trilean value")

    def matches(self, value):
        """True, False or None (PostgreSQL's NULL) for one stored value."""
        if self.op == "is":
            result = {"null": value is None, "true": value is True, "false": value is False,
                      "unknown": value is None}[self.value]
        elif value is None:
            return None
        elif self.op == "in":
            result = any(_compare(value, item, "eq") for item in self.value)
        else:
            result = _compare(value, self.value, self.op)
        return (not result) if self.negate else result


def _sort_key(value):
    # NaN sorts above every other double in PostgreSQL, and a NULL array element above any text.
    if isinstance(value, float) and math.isnan(value):
        return (1, 0.0)
    if isinstance(value, list):
        return (0, [(1, "") if item is None else (0, item) for item in value])
    return (0, value)


def _compare(a, b, op):
    ka, kb = _sort_key(a), _sort_key(b)
    return {"eq": ka == kb, "neq": ka != kb, "gt": ka > kb, "gte": ka >= kb,
            "lt": ka < kb, "lte": ka <= kb}[op]


def _parse_filter(column, raw):
    rest = raw
    negate = rest.startswith("not.")
    if negate:
        rest = rest[4:]
    op, dot, value = rest.partition(".")
    if not dot or op not in _OPERATORS:
        unexpected = 'unexpected "%s"' % rest[0] if rest else "unexpected end of input"
        raise _parse_error("filter", raw, unexpected + ' expecting "not" or operator (eq, gt, ...)')
    return Filter(column, op, negate, value)


def _parse_order(text):
    terms = []
    for part in text.split(","):
        bits = part.strip().split(".")
        name, modifiers = bits[0], bits[1:]
        desc, nulls_first = False, None
        for mod in modifiers:
            if mod in ("asc", "desc"):
                desc = mod == "desc"
            elif mod in ("nullsfirst", "nullslast"):
                nulls_first = mod == "nullsfirst"
            else:
                raise _parse_error("order", text, 'unexpected "%s" expecting "asc", "desc",'
                                                  ' "nullsfirst" or "nullslast"' % mod)
        if not name:
            raise _parse_error("order", text, "unexpected end of input expecting field name")
        # PostgreSQL's defaults: NULLs sort as the largest value.
        terms.append((name, desc, desc if nulls_first is None else nulls_first))
    return terms


def _parse_select(text):
    fields = []
    for part in text.split(","):
        part = part.strip()
        if not part:
            raise _parse_error("select", text, "unexpected end of input expecting field name")
        alias, colon, name = part.partition(":")
        if not colon or name.startswith(":"):
            alias, name = part, part
        fields.append((alias, name))
    return fields


def _parse_count(text, what):
    if not re.fullmatch(r"[0-9]+", text):
        raise _parse_error(what + " parameter", text, 'unexpected "%s" expecting digit' % text[:1])
    return int(text)


class Query:
    """The parsed query string of one REST request (before it meets the table's schema)."""

    def __init__(self, raw_query):
        self.select = [("*", "*")]
        self.filters = []
        self.order = []
        self.limit = None
        self.offset = 0
        self.on_conflict = None
        for key, value in parse_qsl(raw_query, keep_blank_values=True):
            if key == "select":
                self.select = _parse_select(value)
            elif key == "order":
                self.order = _parse_order(value)
            elif key == "limit":
                self.limit = _parse_count(value, "limit")
            elif key == "offset":
                self.offset = _parse_count(value, "offset")
            elif key == "on_conflict":
                self.on_conflict = value
            elif key in _RESERVED:
                continue
            elif key in ("or", "and", "not.or", "not.and"):
                raise _parse_error("logic tree", value,
                                   "logical operators are not supported by this stand-in")
            else:
                self.filters.append(_parse_filter(key, value))


def _prefer(headers):
    prefs = {}
    for value in headers.get_all("Prefer") or []:
        for item in value.split(","):
            name, _, setting = item.strip().partition("=")
            if name:
                prefs[name.strip().lower()] = setting.strip()
    return prefs


def _range(headers):
    text = (headers.get("Range") or "").strip()
    m = re.fullmatch(r"([0-9]+)-([0-9]*)", text)
    if not m:
        return 0, None
    return int(m.group(1)), (int(m.group(2)) if m.group(2) else None)


# ---------------------------------------------------------------- the tables


DEFAULT_MAX_ROWS = 1000


class Tables:
    def __init__(self, db, lock, max_rows=DEFAULT_MAX_ROWS):
        self.db = db
        self.lock = lock
        self.max_rows = max_rows

    def create(self, drop=False):
        with self.lock, self.db:
            for name, columns in SCHEMA.items():
                if drop:
                    self.db.execute('DROP TABLE IF EXISTS "%s"' % name)
                defs = []
                for col in columns:
                    sql = '"%s" %s' % (col.name, _SQLITE_TYPES[col.kind])
                    if col.primary:
                        sql += " PRIMARY KEY" + (" AUTOINCREMENT" if col.identity else "")
                    defs.append(sql)
                self.db.execute('CREATE TABLE IF NOT EXISTS "%s" (%s)' % (name, ", ".join(defs)))

    # -- row storage

    def _load(self, table):
        columns = SCHEMA[table]
        cursor = self.db.execute('SELECT rowid, * FROM "%s" ORDER BY rowid' % table)
        rows = []
        for record in cursor:
            row = {col.name: _from_sqlite(col.kind, value)
                   for col, value in zip(columns, record[1:])}
            rows.append((record[0], row))
        return rows

    def _write_row(self, table, values, replace_rowid=None):
        names = list(values)
        cols = {c.name: c for c in SCHEMA[table]}
        params = [_to_sqlite(cols[n].kind, values[n]) for n in names]
        if replace_rowid is None:
            sql = 'INSERT INTO "%s" (%s) VALUES (%s)' % (
                table, ", ".join('"%s"' % n for n in names), ", ".join("?" * len(names)))
            self.db.execute(sql, params)
        elif names:
            assignments = ", ".join('"%s" = ?' % n for n in names)
            sql = 'UPDATE "%s" SET %s WHERE rowid = ?' % (table, assignments)
            self.db.execute(sql, params + [replace_rowid])

    def insert_rows(self, table, rows):
        """Direct insert for the demo data: JSON rows, defaults filled; returns the keys."""
        with self.lock, self.db:
            return [self._insert(table, self._convert_body_row(table, row)) for row in rows]

    def _insert(self, table, values):
        full = {}
        for col in SCHEMA[table]:
            if col.name in values:
                full[col.name] = values[col.name]
            elif col.identity:
                continue
            elif col.default is NOW:
                full[col.name] = int(time.time() * 1_000_000)
            else:
                full[col.name] = col.default
        primary = self._primary(table)
        if not primary.identity and full.get(primary.name) is None:
            raise PgError(400, "23502", 'null value in column "%s" of relation "%s" violates'
                          ' not-null constraint' % (primary.name, table),
                          "Failing row contains (null).")
        if primary.identity and primary.name in full and full[primary.name] is None:
            del full[primary.name]
        self._write_row(table, full)
        if primary.name in full:
            return full[primary.name]
        return self.db.execute("SELECT last_insert_rowid()").fetchone()[0]

    @staticmethod
    def _primary(table):
        return next(c for c in SCHEMA[table] if c.primary)

    def _row_with_key(self, table, key):
        """(rowid, row) of the row whose primary key is `key`, or None."""
        name = self._primary(table).name
        return next(((rowid, row) for rowid, row in self._load(table) if row[name] == key), None)

    # -- request handling

    def handle(self, method, table, raw_query, headers, body):
        try:
            query = Query(raw_query)
            if "/" in table:
                raise PgError(404, "PGRST125", "Invalid path specified in request URL")
            if table not in SCHEMA:
                raise PgError(404, "PGRST205",
                              "Could not find the table 'public.%s' in the schema cache" % table)
            self._resolve(table, query)
            prefs = _prefer(headers)
            with self.lock:
                if method in ("GET", "HEAD"):
                    reply = self._get(table, query, headers, prefs)  # HEAD: body not sent
                elif method == "POST":
                    reply = self._post(table, query, headers, body, prefs)
                elif method == "PATCH":
                    reply = self._patch(table, query, headers, body, prefs)
                elif method == "DELETE":
                    reply = self._delete(table, query, prefs)
                else:
                    raise PgError(405, "PGRST117", "Unsupported HTTP method: %s" % method)
            return reply
        except PgError as err:
            return err.reply()

    def _column(self, table, name):
        for col in SCHEMA[table]:
            if col.name == name:
                return col
        raise PgError(400, "42703", "column %s.%s does not exist" % (table, name))

    def _resolve(self, table, query):
        """Checks the parsed query against the table: unknown columns, then typed values."""
        for alias, name in query.select:
            if name != "*":
                self._column(table, name)
        for name, _, _ in query.order:
            self._column(table, name)
        for f in query.filters:
            col = self._column(table, f.column)
            if f.op == "is":
                f.value = f.raw.lower()
            elif f.op == "in":
                f.value = [parse_literal(col.kind, item) for item in f.items]
            else:
                f.value = parse_literal(col.kind, f.raw)
        if query.on_conflict is not None:
            self._column(table, query.on_conflict)
            if query.on_conflict != self._primary(table).name:
                raise PgError(400, "42P10", "there is no unique or exclusion constraint matching"
                                            " the ON CONFLICT column %s" % query.on_conflict)

    def _matching(self, table, query):
        return [(rowid, row) for rowid, row in self._load(table)
                if all(f.matches(row[f.column]) is True for f in query.filters)]

    def _project(self, table, query, rows):
        out = []
        for row in rows:
            item = {}
            for alias, name in query.select:
                for col in SCHEMA[table] if name == "*" else [self._column(table, name)]:
                    item[col.name if name == "*" else alias] = to_json(col.kind, row[col.name])
            out.append(item)
        return out

    @staticmethod
    def _order(rows, terms):
        def compare(left, right):
            for name, desc, nulls_first in terms:
                a, b = left[1][name], right[1][name]
                if a is None and b is None:
                    continue
                if a is None or b is None:
                    return (-1 if nulls_first else 1) * (1 if a is None else -1)
                ka, kb = _sort_key(a), _sort_key(b)
                if ka != kb:
                    return (1 if ka > kb else -1) * (-1 if desc else 1)
            return 0
        return sorted(rows, key=cmp_to_key(compare))

    def _get(self, table, query, headers, prefs):
        rows = self._order(self._matching(table, query), query.order)
        total = len(rows)
        lower, upper = _range(headers)
        lower = max(lower, query.offset)
        if query.limit is not None:
            limit_upper = query.offset + query.limit - 1
            upper = limit_upper if upper is None else min(upper, limit_upper)
        # The server's own cap counts from where the page starts, so offset or Range paging
        # reaches the rows past it.
        cap_upper = lower + self.max_rows - 1
        upper = cap_upper if upper is None else min(upper, cap_upper)
        counted = prefs.get("count") in ("exact", "planned", "estimated")
        extra = [("Preference-Applied", "count=exact")] if counted else []
        total_text = str(total) if counted else "*"
        if counted and lower > total:
            details = "An offset of %d was requested, but there are only %d rows." % (lower, total)
            raise PgError(416, "PGRST103", "Requested range not satisfiable", details,
                          headers=[("Content-Range", "*/%d" % total)])
        page = rows[lower:] if upper is None else rows[lower:upper + 1]
        if page:
            content_range = "%d-%d/%s" % (lower, lower + len(page) - 1, total_text)
        else:
            content_range = "*/%s" % total_text
        status = 206 if counted and len(page) < total else 200
        return json_reply(status, self._project(table, query, [row for _, row in page]),
                          [("Content-Range", content_range)] + extra)

    def _body_json(self, headers, body):
        kind = (headers.get("Content-Type") or "application/json").split(";")[0].strip().lower()
        if kind != "application/json":
            raise PgError(415, "PGRST107",
                          "The request's Content-Type is not acceptable: %s" % kind)
        try:
            return json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise PgError(400, "PGRST102", "Empty or invalid json") from None

    def _convert_body_row(self, table, row):
        converted = {}
        for name, value in row.items():
            col = next((c for c in SCHEMA[table] if c.name == name), None)
            if col is None:
                raise PgError(400, "PGRST204", "Could not find the '%s' column of '%s'"
                                               " in the schema cache" % (name, table))
            converted[name] = from_json(col.kind, value)
        return converted

    def _post(self, table, query, headers, body, prefs):
        payload = self._body_json(headers, body)
        rows = payload if isinstance(payload, list) else [payload]
        if not all(isinstance(r, dict) for r in rows):
            raise PgError(400, "PGRST102", "Empty or invalid json")
        if rows and any(set(r) != set(rows[0]) for r in rows):
            raise PgError(400, "PGRST102", "All object keys must match")
        resolution = prefs.get("resolution")
        primary = self._primary(table)
        inserted = 0
        written = []
        with self.db:
            for row in rows:
                values = self._convert_body_row(table, row)
                key = values.get(primary.name)
                existing = None if key is None else self._row_with_key(table, key)
                if existing and resolution == "merge-duplicates":
                    self._write_row(table, values, replace_rowid=existing[0])
                elif existing and resolution == "ignore-duplicates":
                    continue
                elif existing:
                    raise _duplicate(table, primary.name, key)
                else:
                    key = self._insert(table, values)
                    inserted += 1
                written.append(key)
        status = 201 if inserted or resolution != "merge-duplicates" or not rows else 200
        headers = [("Content-Range", "*/*")]
        if resolution:
            headers.append(("Preference-Applied", "resolution=" + resolution))
        if prefs.get("return") == "representation":
            chosen = [r for _, r in self._load(table) if r[primary.name] in written]
            return json_reply(status, self._project(table, query, chosen), headers)
        return Reply(status, b"", headers)

    def _patch(self, table, query, headers, body, prefs):
        payload = self._body_json(headers, body)
        if not isinstance(payload, dict):
            raise PgError(400, "PGRST102", "Empty or invalid json")
        values = self._convert_body_row(table, payload)
        if not query.filters:
            raise PgError(400, "21000", "UPDATE requires a WHERE clause")
        matched = self._matching(table, query)
        primary = self._primary(table)
        with self.db:
            for rowid, row in matched:
                new_key = values.get(primary.name, row[primary.name])
                if new_key != row[primary.name] and self._row_with_key(table, new_key):
                    raise _duplicate(table, primary.name, new_key)
                self._write_row(table, values, replace_rowid=rowid)
        return self._minimal_or_rows(table, query, prefs, [rowid for rowid, _ in matched])

    def _delete(self, table, query, prefs):
        if not query.filters:
            raise PgError(400, "21000", "DELETE requires a WHERE clause")
        matched = self._matching(table, query)
        reply = self._minimal_or_rows(table, query, prefs, [rowid for rowid, _ in matched])
        with self.db:
            for rowid, _ in matched:
                self.db.execute('DELETE FROM "%s" WHERE rowid = ?' % table, (rowid,))
        return reply

    def _minimal_or_rows(self, table, query, prefs, rowids):
        if prefs.get("return") == "representation":
            rows = [row for rowid, row in self._load(table) if rowid in rowids]
            return json_reply(200, self._project(table, query, rows))
        return Reply(204)
