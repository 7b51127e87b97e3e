/*
 * Holds one JSON-like value whose kind_ tells which of the member fields counts. The create
 * functions build values, and the getters answer a wrong kind with an empty or zero default
 * instead of failing. Changes go through array() and map(), which first turn the message into that
 * kind by way of become. Children are shared pointers, so one message can sit in several
 * containers and a change to it shows in all of them.
 */
#include "sio/message.h"

#include <cmath>

namespace sio {
namespace {

// The getters return references, so the default for a wrong kind must outlive the call; a
// function-local static does.
const std::string& empty_string() {
  static const std::string s;
  return s;
}
const message_list& empty_list() {
  static const message_list l;
  return l;
}
const message::object_map& empty_map() {
  static const message::object_map m;
  return m;
}

}  // namespace

message_ptr message::create_null() { return std::make_shared<message>(kind::null); }

message_ptr message::create_bool(bool v) {
  auto m = std::make_shared<message>(kind::boolean);
  m->bool_ = v;
  return m;
}

message_ptr message::create_int(int64_t v) {
  auto m = std::make_shared<message>(kind::integer);
  m->int_ = v;
  return m;
}

message_ptr message::create_double(double v) {
  auto m = std::make_shared<message>(kind::floating);
  m->double_ = v;
  return m;
}

message_ptr message::create_string(std::string v) {
  auto m = std::make_shared<message>(kind::string);
  m->string_ = std::move(v);
  return m;
}

// Adds items through push, so empty pointers in the list become null messages.
message_ptr message::create_array(message_list items) {
  auto m = std::make_shared<message>(kind::array);
  for (auto& item : items) m->push(std::move(item));
  return m;
}

message_ptr message::create_object() { return std::make_shared<message>(kind::object); }

int64_t message::get_int() const { return kind_ == kind::integer ? int_ : 0; }

// Integers are widened, which rounds those a double cannot hold: 9007199254740993 comes back as
// 9007199254740992.
double message::get_double() const {
  if (kind_ == kind::floating) return double_;
  if (kind_ == kind::integer) return static_cast<double>(int_);
  return 0;
}

bool message::get_bool() const { return kind_ == kind::boolean && bool_; }

const std::string& message::get_string() const { return kind_ == kind::string ? string_ : empty_string(); }

const message_list& message::get_array() const { return kind_ == kind::array ? array_ : empty_list(); }

const message::object_map& message::get_map() const { return kind_ == kind::object ? map_ : empty_map(); }

// Keeps the contents when the kind is already k, which lets repeated push and set calls add up.
// Any other change of kind drops the old value.
void message::become(kind k) {
  if (kind_ == k) return;
  kind_ = k;
  bool_ = false;
  int_ = 0;
  double_ = 0;
  string_.clear();
  array_.clear();
  map_.clear();
}

message_list& message::array() {
  become(kind::array);
  return array_;
}

message::object_map& message::map() {
  become(kind::object);
  return map_;
}

// Stores a null message for an empty pointer, as set does. equals dereferences children without a
// check and relies on this. On a message of another kind the old value is lost.
void message::push(message_ptr item) { array().push_back(item ? std::move(item) : create_null()); }

void message::set(const std::string& key, message_ptr v) { map()[key] = v ? std::move(v) : create_null(); }

// nullptr means no such key or not an object; a key holding JSON null gives a message of kind
// null.
message_ptr message::get(const std::string& key) const {
  if (kind_ != kind::object) return nullptr;
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : it->second;
}

message_ptr message::at(size_t index) const {
  if (kind_ != kind::array || index >= array_.size()) return nullptr;
  return array_[index];
}

size_t message::size() const {
  if (kind_ == kind::array) return array_.size();
  if (kind_ == kind::object) return map_.size();
  return 0;
}

bool message::equals(const message& other) const {
  // Kinds must match, so integer 1 and double 1.0 are not equal.
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case kind::null:
      return true;
    case kind::boolean:
      return bool_ == other.bool_;
    case kind::integer:
      return int_ == other.int_;
    case kind::floating:
      // NaN counts as equal to NaN here, so a message holding one equals its copy.
      return double_ == other.double_ || (std::isnan(double_) && std::isnan(other.double_));
    case kind::string:
      return string_ == other.string_;
    case kind::array:
      if (array_.size() != other.array_.size()) return false;
      for (size_t i = 0; i < array_.size(); ++i) {
        if (!array_[i]->equals(*other.array_[i])) return false;
      }
      return true;
    case kind::object:
      if (map_.size() != other.map_.size()) return false;
      // Equal sizes keep b within its map. Walking in step relies on both maps giving equal keys
      // in the same order.
      for (auto a = map_.begin(), b = other.map_.begin(); a != map_.end(); ++a, ++b) {
        if (a->first != b->first || !a->second->equals(*b->second)) return false;
      }
      return true;
  }
  return false;
}

}  // namespace sio
