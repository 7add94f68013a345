// Messages in wire form: the marshaller and the strict reader.
#include <cstring>
#include <utility>

#include "core/platform/dbus.hpp"
#include "core/text.hpp"

namespace bramblekey::platform::dbus {

// ---- buffers ----

void drop_front(Secret& bytes, std::size_t n) {
  // The count is clamped to the size because substr throws when its start lies past the end, so
  // dropping more than is held just leaves an empty buffer.
  bytes = Secret(bytes.view().substr(std::min(n, bytes.size())));
}

// ---- signatures and names ----

namespace {

// Writer::array and Reader::array share this limit of 67,108,864 bytes, so an array too long for
// one is too long for the other.
constexpr std::size_t kMaxArrayBytes = 64u << 20;
// Arrays and structs are counted separately, so 32 of each may be nested in one another. A dict
// entry counts as a struct.
constexpr int kMaxSignatureNesting = 32;

// These are the types that may be a dict key. The explicit NUL check is needed because strchr also
// finds the terminator of its own string.
bool is_basic(char c) {
  return std::strchr("ybnqiuxtdsog", c) != nullptr && c != '\0';
}

// The end of the complete type that starts at `i` in `s`, or npos when there
// is none there.
std::size_t complete_type(std::string_view s, std::size_t i, int arrays, int structs) {
  // This also rejects an array without an element type: for "a" the recursion arrives here with i
  // equal to the size.
  if (i >= s.size()) return std::string_view::npos;
  char c = s[i];
  if (is_basic(c) || c == 'v') return i + 1;
  if (c == 'a') {
    // The counts are passed by value, so they measure depth only. Neighbouring arrays in one
    // signature do not add up.
    if (++arrays > kMaxSignatureNesting) return std::string_view::npos;
    if (i + 1 < s.size() && s[i + 1] == '{') {
      if (++structs > kMaxSignatureNesting) return std::string_view::npos;
      // A dict entry is accepted only directly inside an array and needs a basic key. In "a{sv}"
      // the key is at 2, the value type at 3 ends at 4, where the brace must stand, and 5 is
      // returned.
      if (i + 2 >= s.size() || !is_basic(s[i + 2])) return std::string_view::npos;
      std::size_t j = complete_type(s, i + 3, arrays, structs);
      if (j == std::string_view::npos || j >= s.size() || s[j] != '}')
        return std::string_view::npos;
      return j + 1;
    }
    return complete_type(s, i + 1, arrays, structs);
  }
  if (c == '(') {
    if (++structs > kMaxSignatureNesting) return std::string_view::npos;
    std::size_t j = i + 1;
    // A struct needs at least one field, so "()" is refused. Reader::array relies on this: every
    // element takes up at least one byte.
    if (j < s.size() && s[j] == ')') return std::string_view::npos;
    while (j < s.size() && s[j] != ')') {
      j = complete_type(s, j, arrays, structs);
      if (j == std::string_view::npos) return j;
    }
    return j < s.size() ? j + 1 : std::string_view::npos;
  }
  // A dict entry outside an array, a stray closing bracket and an unknown letter all end up here.
  return std::string_view::npos;
}

// The end of the complete type at `i` of a signature already found valid.
std::size_t type_end(std::string_view s, std::size_t i) {
  // Starting the nesting counts at zero is enough for an inner type too: its own depth cannot
  // exceed that of the whole signature, which has already passed.
  return complete_type(s, i, 0, 0);
}

// Strings, paths and arrays fall under the default because they begin with a 4-byte length.
// Signatures and variants begin with a 1-byte length and so need no padding.
std::size_t alignment(char c) {
  switch (c) {
    case 'y':
    case 'g':
    case 'v':
      return 1;
    case 'n':
    case 'q':
      return 2;
    case 'x':
    case 't':
    case 'd':
    case '(':
    case '{':
      return 8;
    default:
      return 4;
  }
}

// `digits_first` relaxes two rules together: a leading digit is accepted, and so is a hyphen
// anywhere.
bool name_element(std::string_view e, bool digits_first) {
  if (e.empty()) return false;
  if (!digits_first && text::is_ascii_digit(e[0])) return false;
  for (char c : e)
    if (!text::is_ascii_alpha(c) && !text::is_ascii_digit(c) && c != '_' &&
        !(digits_first && c == '-'))
      return false;
  return true;
}

bool valid_member(std::string_view s) {
  return s.size() <= 255 && name_element(s, false);
}

// Interface and error names: two or more elements separated by dots.
bool valid_dotted(std::string_view s) {
  if (s.size() > 255) return false;
  std::size_t parts = 0;
  for (std::size_t start = 0;;) {
    std::size_t dot = s.find('.', start);
    // Without another dot, `dot` is npos and the count exceeds what is left, so substr takes the
    // whole tail. A leading, trailing or doubled dot gives an empty element, which is refused.
    if (!name_element(s.substr(start, dot - start), false)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts >= 2;
}

// A name with a leading colon may have elements that start with a digit: ":1.42" is checked as
// "1.42" and has two parts. Without the colon, "1.42" is refused. Unlike interface names, both
// forms may contain hyphens.
bool valid_bus_name(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  bool unique = s[0] == ':';
  std::string_view rest = unique ? s.substr(1) : s;
  std::size_t parts = 0;
  for (std::size_t start = 0;;) {
    std::size_t dot = rest.find('.', start);
    std::string_view e = rest.substr(start, dot - start);
    if (e.empty()) return false;
    for (char c : e)
      if (!text::is_ascii_alpha(c) && !text::is_ascii_digit(c) && c != '_' && c != '-')
        return false;
    if (!unique && text::is_ascii_digit(e[0])) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts >= 2;
}

bool valid_text(std::string_view s) {
  // NUL is valid UTF-8, so it needs a test of its own. Inside a string it would look like the
  // terminator that follows the text on the wire.
  return s.find('\0') == std::string_view::npos && text::valid_utf8(s);
}

}  // namespace

// The empty signature is valid and stands for no values, so code that needs exactly one type must
// test for that itself. The limit of 255 is what a 1-byte length can express.
bool valid_signature(std::string_view s) {
  if (s.size() > 255) return false;
  for (std::size_t i = 0; i < s.size();) {
    i = complete_type(s, i, 0, 0);
    if (i == std::string_view::npos) return false;
  }
  return true;
}

bool valid_object_path(std::string_view s) {
  if (s.empty() || s[0] != '/') return false;
  if (s.size() == 1) return true;
  // Only the root path may end in a slash. A doubled slash further in, as in "/a//b", gives an
  // empty element and is refused below.
  if (s.back() == '/') return false;
  for (std::size_t start = 1;;) {
    std::size_t slash = s.find('/', start);
    std::string_view e = s.substr(start, slash - start);
    if (e.empty()) return false;
    for (char c : e)
      if (!text::is_ascii_alpha(c) && !text::is_ascii_digit(c) && c != '_') return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// ---- the marshaller ----

namespace {

// Writes values at `base` bytes into a message (alignment counts from the
// message's start).
class Writer {
 public:
  // The writer keeps a reference, so `out` must outlive it. `base` is the message offset at which
  // the first byte of `out` will finally stand; a wrong base gives wrong padding.
  explicit Writer(Secret& out, std::size_t base = 0) : out_(out), base_(base) {}

  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u16(std::uint16_t v) { little(v, 2); }
  void u32(std::uint32_t v) { little(v, 4); }
  void u64(std::uint64_t v) { little(v, 8); }
  void text(std::string_view s) {
    if (!valid_text(s)) throw Error("a D-Bus string must be UTF-8 text without NUL characters");
    // The length leaves out the closing NUL: "ab" becomes 02 00 00 00, the two letters and 00. The
    // number pads itself to 4 bytes first.
    u32(static_cast<std::uint32_t>(s.size()));
    out_.append(s);
    u8(0);
  }
  void sig(std::string_view s) {
    if (!valid_signature(s)) throw Error::format("{} is not a D-Bus signature", text::quoted(s));
    // The cast cannot lose anything, since valid_signature has limited the size to 255.
    u8(static_cast<std::uint8_t>(s.size()));
    out_.append(s);
    u8(0);
  }
  // With 13 bytes written and an alignment of 8, three zero bytes follow. They must be zero,
  // because Reader::align refuses other padding.
  void align(std::size_t a) {
    while ((base_ + out_.size()) % a)
      out_.push_back('\0');
  }

  void value(const Value& v, int depth = 0) {
    // Each variant, array, struct or dict entry adds one level for what it holds. The limit also
    // bounds the recursion.
    if (depth > kMaxDepth) throw Error("a D-Bus value is nested too deeply");
    switch (v.kind()) {
      case Value::Kind::Byte:
        return u8(static_cast<std::uint8_t>(v.bits()));
      case Value::Kind::Bool:
      case Value::Kind::Int32:
      case Value::Kind::Uint32:
        // Signed values are stored as the unsigned pattern of their own width, so this narrowing
        // keeps their bits.
        return u32(static_cast<std::uint32_t>(v.bits()));
      case Value::Kind::Int16:
      case Value::Kind::Uint16:
        return u16(static_cast<std::uint16_t>(v.bits()));
      case Value::Kind::Int64:
      case Value::Kind::Uint64:
      case Value::Kind::Double:
        return u64(v.bits());
      case Value::Kind::String:
        return text(v.as_text());
      case Value::Kind::ObjectPath:
        if (!valid_object_path(v.as_text()))
          throw Error::format("{} is not a D-Bus object path", text::quoted(v.as_text()));
        return text(v.as_text());
      case Value::Kind::Signature:
        return sig(v.as_text());
      case Value::Kind::Variant:
        // A variant carries the signature of its content in front of it, which is how the reader
        // knows what to read next.
        sig(v.inner().type());
        return value(v.inner(), depth + 1);
      case Value::Kind::Array:
        return array(v, depth);
      case Value::Kind::Struct:
      case Value::Kind::DictEntry:
        // The padding comes before the first field, even when that field is a single byte.
        align(8);
        for (const Value& f : v.items())
          value(f, depth + 1);
        return;
    }
  }

 private:
  // Each number is aligned to its own size and written low byte first: 0x0102 as two bytes becomes
  // 02 01.
  void little(std::uint64_t v, std::size_t n) {
    align(n);
    for (std::size_t i = 0; i < n; ++i)
      u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  // The length goes before the elements, so they are written first, where
  // they will stand.
  void array(const Value& v, int depth) {
    std::string whole = v.type();
    // The element type comes from the caller and may be anything. "ass" ends at 2 of 3 and is
    // refused, and so is an empty element, which makes element[0] below valid.
    if (type_end(whole, 0) != whole.size())
      throw Error::format("{} is not one complete D-Bus type", text::quoted(whole));
    std::string element = whole.substr(1);
    align(4);
    // `at` is the offset just after the 4-byte length, and `start` rounds it up to the element's
    // alignment. If `at` is 20 and the elements are structs, they start at (20 + 7) / 8 * 8 = 24.
    std::size_t at = base_ + out_.size() + 4;
    std::size_t start =
        (at + alignment(element[0]) - 1) / alignment(element[0]) * alignment(element[0]);
    Secret items;
    // Byte arrays keep their content in one buffer, and items() throws for them, so they need this
    // branch.
    if (element == "y") {
      items.append(v.as_bytes());
    } else {
      // The elements go to a separate buffer, but with `start` as base their inner padding comes
      // out as if they were already in place.
      Writer w(items, start);
      for (const Value& item : v.items()) {
        if (item.type() != element)
          throw Error::format("an array of {} cannot hold a {}", element, item.type());
        w.value(item, depth + 1);
      }
    }
    if (items.size() > kMaxArrayBytes) throw Error("a D-Bus array is too large");
    // The length covers the elements only, not the padding between it and the first one. That
    // padding is written for an empty array too, and Reader::array expects it there.
    u32(static_cast<std::uint32_t>(items.size()));
    align(alignment(element[0]));
    out_.append(items.view());
  }

  Secret& out_;
  std::size_t base_;
};

// These are the codes on the wire. parse also uses them as bit positions in its 32-bit `seen`
// mask.
enum Field : std::uint8_t {
  kPath = 1,
  kInterface = 2,
  kMember = 3,
  kErrorName = 4,
  kReplySerial = 5,
  kDestination = 6,
  kSender = 7,
  kSignature = 8,
  kUnixFds = 9,
};

}  // namespace

// The types of the body's values joined together: a string and a Uint32 give "su". It is empty
// without a body, and serialize then leaves the signature field out.
std::string Message::signature() const {
  std::string out;
  for (const Value& v : body)
    out += v.type();
  return out;
}

// Prefers the body's first value when that is a string with text, then the error name, then a
// fixed sentence, so the result is not empty.
std::string Message::error_text() const {
  if (!body.empty() && body[0].kind() == Value::Kind::String && !body[0].as_text().empty())
    return body[0].as_text();
  return error_name.empty() ? "the peer sent an error without a name" : error_name;
}

Message Message::call(std::string destination, std::string path, std::string interface,
                      std::string member, std::vector<Value> body) {
  Message m;
  m.destination = std::move(destination);
  m.path = std::move(path);
  m.interface = std::move(interface);
  m.member = std::move(member);
  m.body = std::move(body);
  return m;
}

// The body is marshalled first because the header states its length and signature. It can be
// written from offset 0 because the header is later padded to a multiple of 8, the largest
// alignment there is. Values that cannot be expressed throw from the Writer.
Secret serialize(const Message& m) {
  Secret body;
  {
    Writer w(body);
    for (const Value& v : m.body)
      w.value(v);
  }
  std::string sig = m.signature();

  Secret out;
  Writer w(out);
  w.u8('l');
  w.u8(static_cast<std::uint8_t>(m.type));
  w.u8(m.flags);
  w.u8(1);
  w.u32(static_cast<std::uint32_t>(body.size()));
  w.u32(m.serial);
  std::vector<Value> fields;
  // Each header field is a struct of its code and a variant, which matches the "(yv)" element type
  // used below.
  auto field = [&](Field code, Value v) {
    std::vector<Value> f;
    f.push_back(Value::byte(code));
    f.push_back(Value::variant(std::move(v)));
    fields.push_back(Value::structure(std::move(f)));
  };
  // An empty string or a zero reply serial means the field is absent, and then nothing is written
  // for it.
  if (!m.path.empty()) field(kPath, Value::object_path(m.path));
  if (!m.interface.empty()) field(kInterface, Value::string(m.interface));
  if (!m.member.empty()) field(kMember, Value::string(m.member));
  if (!m.error_name.empty()) field(kErrorName, Value::string(m.error_name));
  if (m.reply_serial) field(kReplySerial, Value::uint32(m.reply_serial));
  if (!m.destination.empty()) field(kDestination, Value::string(m.destination));
  if (!m.sender.empty()) field(kSender, Value::string(m.sender));
  if (!sig.empty()) field(kSignature, Value::signature(sig));
  // The array's length stands at offset 12 and its first entry at 16, already a multiple of 8.
  w.value(Value::array("(yv)", std::move(fields)));
  // This padding is counted neither in the field array's length nor in the body's. read_head adds
  // it by rounding up.
  w.align(8);
  out.append(body.view());
  if (out.size() > kMaxMessage) throw Error("the message is too large for the bus");
  return out;
}

// ---- the reader ----

namespace {

// Reads from bytes it does not own, so they must outlive it. Offset 0 has to be the start of the
// message, since alignment counts from there. Bad input throws through fail().
class Reader {
 public:
  Reader(std::string_view bytes, bool big) : d_(bytes), big_(big) {}

  std::size_t pos() const { return pos_; }
  // Not checked: a position past the end would make the subtraction in need() wrap. The callers
  // seek only within the first 16 bytes, which read_head has made sure of.
  void seek(std::size_t p) { pos_ = p; }

  [[noreturn]] static void fail(const char* why) {
    throw Error::format("the peer sent a malformed message: {}", why);
  }

  void need(std::size_t n) const {
    // Comparing with what is left, instead of adding n to the position, cannot overflow.
    if (n > d_.size() - pos_) fail("it ends early");
  }
  void align(std::size_t a) {
    std::size_t to = (pos_ + a - 1) / a * a;
    if (to > d_.size()) fail("it ends early");
    for (; pos_ < to; ++pos_)
      if (d_[pos_] != 0) fail("padding that is not zero");
  }
  std::uint64_t number(std::size_t n) {
    align(n);
    need(n);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // Takes the most significant byte first in either order. For the little-endian bytes 02 01,
      // index 1 is read and then index 0, which gives 0x0102.
      auto b = static_cast<unsigned char>(d_[pos_ + (big_ ? i : n - 1 - i)]);
      v = (v << 8) | b;
    }
    pos_ += n;
    return v;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(number(1)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(number(4)); }

  std::string text() {
    std::uint32_t n = u32();
    return terminated(n);
  }
  std::string sig() {
    std::uint8_t n = u8();
    std::string s = terminated(n);
    if (!valid_signature(s)) fail("an invalid signature");
    return s;
  }

  // One value of the complete type `type`.
  Value value(std::string_view type, int depth) {
    // The count runs over the reader's whole life, so header fields and body share one limit. A
    // byte array counts as a single value.
    if (++values_ > kMaxValues) fail("too many values");
    char c = type[0];
    switch (c) {
      case 'y':
        return Value::byte(u8());
      case 'b': {
        std::uint32_t v = u32();
        if (v > 1) fail("a boolean that is neither 0 nor 1");
        return Value::boolean(v == 1);
      }
      case 'n':
        return Value::int16(static_cast<std::int16_t>(number(2)));
      case 'q':
        return Value::uint16(static_cast<std::uint16_t>(number(2)));
      case 'i':
        return Value::int32(static_cast<std::int32_t>(u32()));
      case 'u':
        return Value::uint32(u32());
      case 'x':
        return Value::int64(static_cast<std::int64_t>(number(8)));
      case 't':
        return Value::uint64(number(8));
      case 'd': {
        std::uint64_t bits = number(8);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return Value::dbl(d);
      }
      case 's':
        return Value::string(text());
      case 'o': {
        std::string s = text();
        if (!valid_object_path(s)) fail("an invalid object path");
        return Value::object_path(std::move(s));
      }
      case 'g':
        return Value::signature(sig());
      case 'v': {
        if (++depth > kMaxDepth) fail("values nested too deeply");
        std::string inner = sig();
        // A variant holds exactly one type: "ss" ends at 1 of 2 and is refused, as is an empty
        // signature.
        if (inner.empty() || type_end(inner, 0) != inner.size())
          fail("a variant that does not hold one complete type");
        return Value::variant(value(inner, depth));
      }
      case 'a':
        return array(type.substr(1), depth);
      case '(':
      case '{': {
        if (++depth > kMaxDepth) fail("values nested too deeply");
        align(8);
        std::vector<Value> fields;
        // Walks the types between the brackets. For "(yv)" it reads at 1 and 2 and stops at 3, the
        // closing bracket.
        for (std::size_t i = 1; i + 1 < type.size();) {
          std::size_t end = type_end(type, i);
          fields.push_back(value(type.substr(i, end - i), depth));
          i = end;
        }
        if (c == '(') return Value::structure(std::move(fields));
        // Both fields exist, because complete_type accepts a dict entry only with one key and one
        // value.
        Value key = std::move(fields[0]);
        return Value::entry(std::move(key), std::move(fields[1]));
      }
      default:
        fail("a type it cannot hold");
    }
  }

 private:
  std::string terminated(std::size_t n) {
    // The first check bounds n, so that n + 1 in the second cannot wrap to zero.
    need(n);
    need(n + 1);
    std::string_view s = d_.substr(pos_, n);
    if (d_[pos_ + n] != '\0') fail("a string without its terminating NUL");
    if (!valid_text(s)) fail("a string that is not UTF-8 text without NUL characters");
    pos_ += n + 1;
    return std::string(s);
  }

  Value array(std::string_view element, int depth) {
    if (++depth > kMaxDepth) fail("values nested too deeply");
    std::uint32_t n = u32();
    if (n > kMaxArrayBytes) fail("an array that is too large");
    // The padding is not part of n and is present even when the array is empty, so `end` is worked
    // out after it.
    align(alignment(element[0]));
    need(n);
    std::size_t end = pos_ + n;
    // Bytes are taken in one piece, without a Value for each.
    if (element == "y") {
      Value out = Value::bytes(d_.substr(pos_, n));
      pos_ = end;
      return out;
    }
    std::vector<Value> items;
    while (pos_ < end) {
      items.push_back(value(element, depth));
      // An element may still lie inside the message and yet cross the array's end, which need()
      // does not notice.
      if (pos_ > end) fail("an array element that runs past the array");
    }
    return Value::array(std::string(element), std::move(items));
  }

  std::string_view d_;
  bool big_;
  std::size_t pos_ = 0;
  std::size_t values_ = 0;
};

// `body` and `fields` are the byte counts as sent. `total` is the whole message, with the padding
// after the fields included.
struct Head {
  bool big;
  std::uint32_t body;
  std::uint32_t fields;
  std::size_t total;
};

// Needs only the first 16 bytes, so a message's length can be found before the rest has arrived.
Head read_head(std::string_view head) {
  if (head.size() < 16) Reader::fail("it ends early");
  if (head[0] != 'l' && head[0] != 'B') Reader::fail("an unknown byte order");
  if (head[3] != 1) Reader::fail("an unknown protocol version");
  Reader r(head.substr(0, 16), head[0] == 'B');
  r.seek(4);
  // A braced list is evaluated from left to right, and this read takes the body length at offset
  // 4. The next one skips the serial, and the last takes the fields' length.
  Head h{head[0] == 'B', r.u32(), 0, 0};
  r.u32();
  h.fields = r.u32();
  // Each length is checked before they are added up. With 45 bytes of fields the body starts at 61
  // rounded up to 64, so a body of 10 gives a total of 74.
  if (h.body > kMaxMessage || h.fields > kMaxMessage) Reader::fail("it is too large");
  std::size_t fields_end = (16 + std::size_t{h.fields} + 7) / 8 * 8;
  h.total = fields_end + h.body;
  if (h.total > kMaxMessage) Reader::fail("it is too large");
  return h;
}

}  // namespace

std::size_t frame_length(std::string_view head) {
  return read_head(head).total;
}

// Takes exactly one whole message, neither shorter nor longer than frame_length says. The header
// fields are read first, because they hold the signature by which the body is read.
Message parse(std::string_view bytes) {
  Head h = read_head(bytes);
  if (bytes.size() != h.total)
    Reader::fail(bytes.size() < h.total ? "it ends early" : "bytes after its end");
  Message m;
  auto type = static_cast<std::uint8_t>(bytes[1]);
  if (type < 1 || type > 4) Reader::fail("an unknown message type");
  m.type = static_cast<Type>(type);
  m.flags = static_cast<std::uint8_t>(bytes[2]);

  Reader r(bytes, h.big);
  r.seek(8);
  m.serial = r.u32();
  if (m.serial == 0) Reader::fail("a serial of 0");
  std::size_t fields_end = 16 + std::size_t{h.fields};
  // Goes back to the fields' length, since reading an array value begins with it.
  r.seek(12);
  // The header fields are an array of (yv): read as one, then checked field
  // by field.
  Value fields = r.value("a(yv)", 0);
  if (r.pos() != fields_end) Reader::fail("header fields that do not fill their array");
  std::string sig;
  std::uint32_t seen = 0;
  for (const Value& f : fields.items()) {
    std::uint8_t code = f.items()[0].as_byte();
    const Value& v = f.items()[1].inner();
    if (code == 0 || code > kUnixFds) continue;  // unknown fields are ignored
    // Without this, a second copy of a field would quietly replace the first.
    if (seen & (1u << code)) Reader::fail("a header field given twice");
    seen |= 1u << code;
    // Runs before the value is used because as_text() also accepts paths and signatures. Only this
    // check refuses, say, a member sent as an object path.
    auto want = [&](Value::Kind k) {
      if (v.kind() != k) Reader::fail("a header field of the wrong type");
    };
    switch (code) {
      case kPath:
        want(Value::Kind::ObjectPath);
        m.path = v.as_text();
        break;
      case kInterface:
        want(Value::Kind::String);
        if (!valid_dotted(v.as_text())) Reader::fail("an invalid interface name");
        m.interface = v.as_text();
        break;
      case kMember:
        want(Value::Kind::String);
        if (!valid_member(v.as_text())) Reader::fail("an invalid member name");
        m.member = v.as_text();
        break;
      case kErrorName:
        want(Value::Kind::String);
        if (!valid_dotted(v.as_text())) Reader::fail("an invalid error name");
        m.error_name = v.as_text();
        break;
      case kReplySerial:
        want(Value::Kind::Uint32);
        m.reply_serial = v.as_uint32();
        if (m.reply_serial == 0) Reader::fail("a reply serial of 0");
        break;
      case kDestination:
        want(Value::Kind::String);
        if (!valid_bus_name(v.as_text())) Reader::fail("an invalid destination");
        m.destination = v.as_text();
        break;
      case kSender:
        want(Value::Kind::String);
        if (!valid_bus_name(v.as_text())) Reader::fail("an invalid sender");
        m.sender = v.as_text();
        break;
      case kSignature:
        want(Value::Kind::Signature);
        // The reader has already validated it, so type_end can walk it below without checking for
        // npos.
        sig = v.as_text();
        break;
      case kUnixFds:
        want(Value::Kind::Uint32);
        // We never agree to receive file descriptors.
        if (v.as_uint32() != 0) Reader::fail("file descriptors");
        break;
    }
  }
  // Tests whether the field was present. Which fields are required depends on the message type.
  auto has = [&](Field f) { return (seen & (1u << f)) != 0; };
  switch (m.type) {
    case Type::MethodCall:
      if (!has(kPath) || !has(kMember)) Reader::fail("a call without its path or member");
      break;
    case Type::Signal:
      if (!has(kPath) || !has(kInterface) || !has(kMember))
        Reader::fail("a signal without its path, interface or member");
      break;
    case Type::Error:
      if (!has(kErrorName) || !has(kReplySerial))
        Reader::fail("an error without its name or reply serial");
      break;
    case Type::MethodReturn:
      if (!has(kReplySerial)) Reader::fail("a reply without its reply serial");
      break;
  }

  r.align(8);
  // Cuts the signature into complete types and reads one value for each: "su" gives a string and
  // then a Uint32.
  for (std::size_t i = 0; i < sig.size();) {
    std::size_t end = type_end(sig, i);
    m.body.push_back(r.value(std::string_view(sig).substr(i, end - i), 0));
    i = end;
  }
  // This also catches a body sent without a signature: nothing is read then, and the position
  // stays where the body starts.
  if (r.pos() != bytes.size()) Reader::fail("a body that does not match its signature");
  return m;
}

}  // namespace bramblekey::platform::dbus
