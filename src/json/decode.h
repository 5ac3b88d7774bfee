// Decoding checked JSON into typed records.
//
// Records describe their members once:
//
//   struct User { std::string id; bool bot = false; };
//   template <> struct json::Record<User> {
//     static constexpr std::string_view kName = "User", kPackage = "discord";
//     static constexpr json::Member kMembers[] = {
//         json::Field<&User::id>("id"), json::Field<&User::bot>("bot")};
//   };
//
// Rules: a member is matched by its exact name first, then by Unicode simple
// case folding; unknown members are skipped; the last of duplicate members
// wins; null leaves a text, number, boolean or record as it was and empties
// a list or an optional value; a value of the wrong kind is a type mismatch
// ("json: cannot unmarshal number into struct field User.id of type string"),
// after which decoding goes on to the end of the value and the first
// mismatch is the one reported. Numbers that do not fit their type, and
// fractions given for integers, are mismatches too. Strings are unescaped,
// surrogate pairs joined, and invalid UTF-8 bytes and unpaired surrogates
// each become U+FFFD.
//
// Unmarshal checks the whole buffer first ("unexpected end of JSON input",
// syntax errors, "invalid character ... after top-level value"); DecodeValid
// takes bytes whose first value the scanner has already accepted.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "json/scanner.h"

namespace json {

class Decoder;

// How a record's member is decoded.
struct Member {
  std::string_view name;
  void (*decode)(Decoder& d, void* record);
};

// Specialised for every record type, as shown above.
template <class T>
struct Record;

// The raw bytes of a value, kept undecoded ("null" for null).
struct RawValue {
  static constexpr const char* kJsonTypeName = "json.RawValue";
  std::string bytes;
};

class Decoder {
 public:
  // spans, when given, are those the scanner recorded for these very bytes
  // (Span): skipping an object or array then jumps over it.
  explicit Decoder(std::string_view valid, const std::vector<Span>* spans = nullptr)
      : begin_(valid.data()), p_(valid.data()), end_(valid.data() + valid.size()), spans_(spans) {}

  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  // The kind of the next value (whitespace skipped).
  Kind Peek();
  // Name of a kind in mismatch messages: "string", "number", "bool", ...
  static std::string_view KindName(Kind k);

  // Each reader expects the next value to be of its kind.
  void SkipValue();
  bool ReadBool();                       // true or false literal
  std::string_view ReadNumber();         // the number's literal text
  void ReadString(std::string& out);     // replaces out
  void ReadNull();
  std::string_view ReadRaw();            // the value's bytes, unchanged

  // Calls f(key) for each member of the object that comes next, with the
  // decoder placed at the member's value; f must consume the value.
  template <class F>
  void ForEachMember(F&& f);
  // Calls f() for each element of the array that comes next.
  template <class F>
  void ForEachElement(F&& f);

  // Records a type mismatch for the value at hand (the first one counts)
  // and skips the value.
  void Mismatch(std::string_view found, std::string_view type_name);
  // Records any error (the first one counts) and skips nothing.
  void Fail(std::string text);
  bool failed() const { return error_.has_value(); }
  const std::optional<std::string>& error() const { return error_; }

  // Context for mismatch messages.
  struct Context {
    std::string_view record;  // innermost record's name
    size_t path_len;
  };
  Context EnterRecord(std::string_view name);
  void LeaveRecord(const Context& saved);
  // Records being decoded, one inside the other.
  size_t record_depth() const { return record_depth_; }
  // name must outlive the member's decoding (Record members' names do).
  void PushField(std::string_view name);
  void PopField();

  // Type name of the whole value for top-level mismatches, "pkg.Name".
  void SetTopType(std::string top) { top_type_ = std::move(top); }

 private:
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool ObjectNext(std::string& key_scratch, std::string_view& key, bool first);
  bool ArrayNext(bool first);

  // Jumps over the object or array at p_ when a span says where it ends.
  bool JumpSpan();

  const char* begin_;
  const char* p_;
  const char* end_;
  const std::vector<Span>* spans_;
  size_t next_span_ = 0;  // spans before it begin before p_
  std::optional<std::string> error_;
  std::string_view record_;     // innermost record being decoded
  // The names of the members being decoded, outermost first (the records'
  // own constants): joined by "." only for a mismatch's message.
  std::vector<std::string_view> path_;
  std::string top_type_;
  size_t record_depth_ = 0;
};

// Records nest at most this deep. Each level of a record inside a record
// costs a few stack frames, so a hostile text that nests a self-containing
// record thousands of levels deep would otherwise exhaust the stack: the
// record that opens level 129 is skipped and decoding fails with
// "json: exceeded max depth of 128 nested records".
inline constexpr size_t kMaxRecordDepth = 128;

// True when key equals name under simple case folding (name is ASCII).
bool FoldEqual(std::string_view key, std::string_view name);

// Decoding of one value into a typed destination.
template <class T>
void Decode(Decoder& d, T& out);

template <class T>
struct TypeName;

namespace internal {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsUniquePtr : std::false_type {};
template <class T>
struct IsUniquePtr<std::unique_ptr<T>> : std::true_type {};

template <class T>
struct Pointee;
template <class T>
struct Pointee<std::optional<T>> {
  using type = T;
};
template <class T>
struct Pointee<std::unique_ptr<T>> {
  using type = T;
};

template <class T, class = void>
struct HasRecord : std::false_type {};
template <class T>
struct HasRecord<T, std::void_t<decltype(Record<T>::kMembers)>> : std::true_type {};

template <class T, class = void>
struct HasCustom : std::false_type {};
template <class T>
struct HasCustom<T, std::void_t<decltype(DecodeJson(std::declval<Decoder&>(), std::declval<T&>()))>>
    : std::true_type {};

template <class C, class F>
C ClassOf(F C::*);

template <auto M>
void DecodeMember(Decoder& d, void* record) {
  using C = decltype(ClassOf(M));
  Decode(d, static_cast<C*>(record)->*M);
}

// A record's members grouped by the length of their names, so that a key
// is compared with the few names of its length alone: order lists the
// members' indexes by length, and start[n] .. start[n + 1] are those whose
// names are n bytes long (kMaxIndexedLength and longer share the last
// group).
inline constexpr size_t kMaxIndexedLength = 32;
template <size_t N>
struct MemberIndex {
  std::array<uint8_t, N> order{};
  std::array<uint8_t, kMaxIndexedLength + 2> start{};
};
template <size_t N>
constexpr MemberIndex<N> IndexMembers(const Member (&members)[N]) {
  static_assert(N < 256, "a record with this many members needs a wider index");
  MemberIndex<N> index;
  auto group = [](std::string_view name) { return name.size() < kMaxIndexedLength ? name.size() : kMaxIndexedLength; };
  std::array<size_t, kMaxIndexedLength + 2> count{};
  for (const Member& m : members) ++count[group(m.name) + 1];
  for (size_t g = 1; g < count.size(); ++g) count[g] += count[g - 1];
  for (size_t g = 0; g < count.size(); ++g) index.start[g] = static_cast<uint8_t>(count[g]);
  std::array<size_t, kMaxIndexedLength + 2> next = count;
  for (size_t i = 0; i < N; ++i) index.order[next[group(members[i].name)]++] = static_cast<uint8_t>(i);
  return index;
}
template <class T>
inline constexpr auto kMemberIndex = IndexMembers(Record<T>::kMembers);

void DecodeRecord(Decoder& d, void* out, std::string_view name, std::string_view package,
                  const Member* members, size_t count, const uint8_t* order, const uint8_t* start);
bool ParseInt(std::string_view lit, int64_t& out);
bool ParseUint(std::string_view lit, uint64_t& out);
bool ParseDouble(std::string_view lit, double& out);
std::string Qualified(std::string_view package, std::string_view name);

}  // namespace internal

// A member description: json::Field<&Record::member>("name").
template <auto M>
constexpr Member Field(std::string_view name) {
  return Member{name, &internal::DecodeMember<M>};
}

template <class T>
struct TypeName {
  static std::string Get() {
    if constexpr (std::is_same_v<T, std::string>) {
      return "string";
    } else if constexpr (std::is_same_v<T, bool>) {
      return "bool";
    } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, long long>) {
      return "int64";
    } else if constexpr (std::is_same_v<T, int32_t>) {
      return "int32";
    } else if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, unsigned long long>) {
      return "uint64";
    } else if constexpr (std::is_same_v<T, uint32_t>) {
      return "uint32";
    } else if constexpr (std::is_integral_v<T>) {
      return std::is_signed_v<T> ? "int" + std::to_string(8 * sizeof(T)) : "uint" + std::to_string(8 * sizeof(T));
    } else if constexpr (std::is_floating_point_v<T>) {
      return "float64";
    } else if constexpr (internal::IsVector<T>::value) {
      return "[]" + TypeName<typename T::value_type>::Get();
    } else if constexpr (internal::IsOptional<T>::value || internal::IsUniquePtr<T>::value) {
      return "*" + TypeName<typename internal::Pointee<T>::type>::Get();
    } else if constexpr (internal::HasRecord<T>::value) {
      return internal::Qualified(Record<T>::kPackage, Record<T>::kName);
    } else {
      return T::kJsonTypeName;
    }
  }
};

template <class T>
void Decode(Decoder& d, T& out) {
  if constexpr (internal::HasCustom<T>::value) {
    DecodeJson(d, out);
  } else if constexpr (std::is_same_v<T, RawValue>) {
    out.bytes.assign(d.ReadRaw());
  } else {
    Decoder::Kind k = d.Peek();
    if constexpr (std::is_same_v<T, std::string>) {
      if (k == Decoder::Kind::kString) return d.ReadString(out);
      if (k == Decoder::Kind::kNull) return d.ReadNull();
      d.Mismatch(Decoder::KindName(k), "string");
    } else if constexpr (std::is_same_v<T, bool>) {
      if (k == Decoder::Kind::kBool) {
        out = d.ReadBool();
        return;
      }
      if (k == Decoder::Kind::kNull) return d.ReadNull();
      d.Mismatch(Decoder::KindName(k), "bool");
    } else if constexpr (std::is_integral_v<T> || std::is_floating_point_v<T>) {
      if (k == Decoder::Kind::kNumber) {
        std::string_view lit = d.ReadNumber();
        bool ok;
        if constexpr (std::is_floating_point_v<T>) {
          double v;
          ok = internal::ParseDouble(lit, v);
          if (ok) out = static_cast<T>(v);
        } else if constexpr (std::is_signed_v<T>) {
          int64_t v;
          ok = internal::ParseInt(lit, v) && v >= std::numeric_limits<T>::min() &&
               v <= std::numeric_limits<T>::max();
          if (ok) out = static_cast<T>(v);
        } else {
          uint64_t v;
          ok = internal::ParseUint(lit, v) && v <= std::numeric_limits<T>::max();
          if (ok) out = static_cast<T>(v);
        }
        if (!ok) {
          // The literal is part of the message, as in "number 1.5".
          d.Mismatch("number " + std::string(lit), TypeName<T>::Get());
        }
        return;
      }
      if (k == Decoder::Kind::kNull) return d.ReadNull();
      d.Mismatch(Decoder::KindName(k), TypeName<T>::Get());
    } else if constexpr (internal::IsVector<T>::value) {
      if (k == Decoder::Kind::kArray) {
        out.clear();
        d.ForEachElement([&] {
          out.emplace_back();
          Decode(d, out.back());
        });
        return;
      }
      if (k == Decoder::Kind::kNull) {
        out.clear();
        return d.ReadNull();
      }
      d.Mismatch(Decoder::KindName(k), TypeName<T>::Get());
    } else if constexpr (internal::IsOptional<T>::value) {
      if (k == Decoder::Kind::kNull) {
        out.reset();
        return d.ReadNull();
      }
      if (!out) out.emplace();
      Decode(d, *out);
    } else if constexpr (internal::IsUniquePtr<T>::value) {
      if (k == Decoder::Kind::kNull) {
        out.reset();
        return d.ReadNull();
      }
      if (!out) out = std::make_unique<typename T::element_type>();
      Decode(d, *out);
    } else {
      static_assert(internal::HasRecord<T>::value, "no JSON decoding for this type");
      internal::DecodeRecord(d, &out, Record<T>::kName, Record<T>::kPackage, Record<T>::kMembers,
                             std::size(Record<T>::kMembers), internal::kMemberIndex<T>.order.data(),
                             internal::kMemberIndex<T>.start.data());
    }
  }
}

// Decodes the first value of bytes that the scanner has accepted; spans,
// when given, are those it recorded for them.
template <class T>
base::Status DecodeValid(std::string_view valid, T& out, const std::vector<Span>* spans = nullptr) {
  Decoder d(valid, spans);
  d.SetTopType(TypeName<T>::Get());
  Decode(d, out);
  if (d.error()) return base::Error(*d.error());
  return base::OkStatus();
}

// Checks the whole buffer, then decodes it.
template <class T>
base::Status Unmarshal(std::string_view data, T& out) {
  if (base::Status err = Validate(data); !err.ok()) return err;
  return DecodeValid(data, out);
}

template <class F>
void Decoder::ForEachMember(F&& f) {
  std::string scratch;
  std::string_view key;
  bool first = true;
  while (ObjectNext(scratch, key, first)) {
    first = false;
    f(key);
  }
}

template <class F>
void Decoder::ForEachElement(F&& f) {
  bool first = true;
  while (ArrayNext(first)) {
    first = false;
    f();
  }
}

}  // namespace json
