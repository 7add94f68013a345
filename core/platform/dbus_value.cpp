// D-Bus values: how they are made, compared and read.
#include <cstring>
#include <utility>

#include "core/platform/dbus.hpp"

namespace bramblekey::platform::dbus {

// The fixed-size kinds all share `bits_`, so the Writer and operator== can handle them without
// knowing how they were made.
Value Value::fixed(Kind k, std::uint64_t bits) {
  Value out(k);
  out.bits_ = bits;
  return out;
}
Value Value::byte(std::uint8_t v) {
  return fixed(Kind::Byte, v);
}
Value Value::boolean(bool v) {
  return fixed(Kind::Bool, v ? 1 : 0);
}
Value Value::int16(std::int16_t v) {
  // Going through the unsigned type of the same width keeps the upper bits zero: -1 is stored as
  // 0xFFFF, not as 64 set bits.
  return fixed(Kind::Int16, static_cast<std::uint16_t>(v));
}
Value Value::uint16(std::uint16_t v) {
  return fixed(Kind::Uint16, v);
}
Value Value::int32(std::int32_t v) {
  return fixed(Kind::Int32, static_cast<std::uint32_t>(v));
}
Value Value::uint32(std::uint32_t v) {
  return fixed(Kind::Uint32, v);
}
Value Value::int64(std::int64_t v) {
  return fixed(Kind::Int64, static_cast<std::uint64_t>(v));
}
Value Value::uint64(std::uint64_t v) {
  return fixed(Kind::Uint64, v);
}
Value Value::dbl(double v) {
  std::uint64_t bits;
  // Copies the bit pattern, not the number. Doubles are therefore compared by bits: 0.0 and -0.0
  // differ, and a NaN equals one with the same pattern.
  std::memcpy(&bits, &v, sizeof v);
  return fixed(Kind::Double, bits);
}
Value Value::text(Kind k, std::string v) {
  Value out(k);
  out.text_ = std::move(v);
  return out;
}
Value Value::string(std::string v) {
  return text(Kind::String, std::move(v));
}
Value Value::object_path(std::string v) {
  return text(Kind::ObjectPath, std::move(v));
}
Value Value::signature(std::string v) {
  return text(Kind::Signature, std::move(v));
}
Value Value::variant(Value inner) {
  Value out(Kind::Variant);
  out.items_.push_back(std::move(inner));
  return out;
}
Value Value::array(std::string element, std::vector<Value> items) {
  // A byte array has one form only, with its content in `bytes_`, however it was made. as_byte()
  // throws if an item is of another kind.
  if (element == "y") {
    Secret b;
    for (const Value& v : items)
      b.push_back(static_cast<char>(v.as_byte()));
    return bytes(std::move(b));
  }
  Value out(Kind::Array);
  // For arrays `text_` holds the element's signature, so an empty array still knows its type. The
  // items are not compared with it here; Writer::array does that.
  out.text_ = std::move(element);
  out.items_ = std::move(items);
  return out;
}
Value Value::bytes(std::string_view v) {
  return bytes(Secret(v));
}
Value Value::bytes(Secret v) {
  Value out(Kind::Array);
  out.text_.push_back('y');
  out.bytes_ = std::move(v);
  return out;
}
Value Value::structure(std::vector<Value> fields) {
  Value out(Kind::Struct);
  out.items_ = std::move(fields);
  return out;
}
Value Value::entry(Value key, Value value) {
  Value out(Kind::DictEntry);
  out.items_.push_back(std::move(key));
  out.items_.push_back(std::move(value));
  return out;
}

// A deep copy: nested values are cloned one by one, and the byte buffer through its own clone().
Value Value::clone() const {
  Value out(kind_);
  out.bits_ = bits_;
  out.text_ = text_;
  out.bytes_ = bytes_.clone();
  for (const Value& v : items_)
    out.items_.push_back(v.clone());
  return out;
}

std::string Value::type() const {
  switch (kind_) {
    case Kind::Array:
      return "a" + text_;
    case Kind::Struct:
    case Kind::DictEntry: {
      // The kinds have their signature characters as values, so a struct or dict entry starts with
      // its opening bracket and only the closing one is chosen here. A variant gives just "v",
      // whatever it holds.
      std::string out(1, static_cast<char>(kind_));
      for (const Value& v : items_)
        out += v.type();
      out += kind_ == Kind::Struct ? ')' : '}';
      return out;
    }
    default:
      return std::string(1, static_cast<char>(kind_));
  }
}

namespace {

[[noreturn]] void wrong_kind(const Value& v, const char* wanted) {
  throw Error::format("the peer sent a value of type {} where {} was expected", v.type(), wanted);
}

}  // namespace

bool Value::as_bool() const {
  if (kind_ != Kind::Bool) wrong_kind(*this, "b");
  return bits_ != 0;
}
std::uint32_t Value::as_uint32() const {
  if (kind_ != Kind::Uint32) wrong_kind(*this, "u");
  return static_cast<std::uint32_t>(bits_);
}
std::uint8_t Value::as_byte() const {
  if (kind_ != Kind::Byte) wrong_kind(*this, "y");
  return static_cast<std::uint8_t>(bits_);
}
const std::string& Value::as_text() const {
  // Strings, paths and signatures all pass, so a caller that must tell them apart has to look at
  // kind().
  if (kind_ != Kind::String && kind_ != Kind::ObjectPath && kind_ != Kind::Signature)
    wrong_kind(*this, "s");
  return text_;
}
const Value& Value::inner() const {
  if (kind_ != Kind::Variant) wrong_kind(*this, "v");
  // The reference points into this value and is valid only as long as it is.
  return items_.front();
}
const std::vector<Value>& Value::items() const {
  // A byte array is refused because its `items_` is empty, and it would look like an array without
  // content.
  bool list = kind_ == Kind::Array && text_ != "y";
  if (!list && kind_ != Kind::Struct && kind_ != Kind::DictEntry) wrong_kind(*this, "a container");
  return items_;
}
std::string_view Value::as_bytes() const {
  if (kind_ != Kind::Array || text_ != "y") wrong_kind(*this, "ay");
  return bytes_.view();
}

bool Value::operator==(const Value& o) const {
  // `text_` is part of the comparison, so two empty arrays with different element types are not
  // equal.
  if (kind_ != o.kind_ || bits_ != o.bits_ || text_ != o.text_ || !(bytes_ == o.bytes_) ||
      items_.size() != o.items_.size())
    return false;
  for (size_t i = 0; i < items_.size(); ++i)
    if (!(items_[i] == o.items_[i])) return false;
  return true;
}

}  // namespace bramblekey::platform::dbus
