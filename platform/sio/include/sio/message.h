#pragma once
// The message model of the socket.io client: shared, mutable JSON-like values.
// Integers (64-bit) and doubles are distinct kinds and stay apart through JSON reading and writing.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sio {

class message;
using message_ptr = std::shared_ptr<message>;
// The argument list of an event or acknowledgement.
using message_list = std::vector<message_ptr>;

class message {
 public:
  enum class kind { null, boolean, integer, floating, string, array, object };
  using object_map = std::map<std::string, message_ptr>;  // keys in byte order

  static message_ptr create_null();
  static message_ptr create_bool(bool v);
  static message_ptr create_int(int64_t v);
  static message_ptr create_double(double v);
  static message_ptr create_string(std::string v);
  static message_ptr create_array(message_list items = {});
  static message_ptr create_object();

  kind get_kind() const { return kind_; }
  bool is_null() const { return kind_ == kind::null; }
  bool is_bool() const { return kind_ == kind::boolean; }
  bool is_int() const { return kind_ == kind::integer; }
  bool is_double() const { return kind_ == kind::floating; }
  bool is_string() const { return kind_ == kind::string; }
  bool is_array() const { return kind_ == kind::array; }
  bool is_object() const { return kind_ == kind::object; }

  // Readers never fail: a value of another kind reads as 0, false or empty.
  int64_t get_int() const;                // 0 unless the message is an integer
  double get_double() const;              // doubles, and integers converted; 0 otherwise
  bool get_bool() const;                  // false unless the message is a boolean
  const std::string& get_string() const;  // empty unless the message is a string
  const message_list& get_array() const;  // empty unless the message is an array
  const object_map& get_map() const;      // empty unless the message is an object

  // Writers; each turns the message into its kind first when it is of another kind.
  message_list& array();
  object_map& map();
  void push(message_ptr item);                      // array append (nullptr stores null)
  void set(const std::string& key, message_ptr v);  // object insert or replace (nullptr stores null)

  // Object member or array element; nullptr when absent or the message is of another kind.
  message_ptr get(const std::string& key) const;
  message_ptr at(size_t index) const;
  bool has(const std::string& key) const { return get(key) != nullptr; }
  size_t size() const;  // elements of an array or members of an object, else 0

  // Compact JSON text. Doubles keep a fraction or exponent so that they read back as doubles; NaN and
  // infinities, which JSON cannot hold, are written as null; invalid UTF-8 is replaced by U+FFFD.
  std::string to_json() const;

  // Reads JSON text. Returns nullptr and sets *error (when given) on malformed input, on arrays and objects
  // nested more than max_depth levels deep and on trailing text. Numbers without fraction or exponent that
  // fit 64 bits are integers. Strings read are valid UTF-8: invalid bytes and lone surrogates become U+FFFD.
  static message_ptr from_json(std::string_view text, std::string* error = nullptr, int max_depth = 64);

  bool equals(const message& other) const;  // deep comparison (kinds must match)

  explicit message(kind k) : kind_(k) {}

 private:
  void become(kind k);

  kind kind_;
  bool bool_ = false;
  int64_t int_ = 0;
  double double_ = 0;
  std::string string_;
  message_list array_;
  object_map map_;
};

}  // namespace sio
