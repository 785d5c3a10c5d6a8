/*
 * Reads JSON text into a tree and writes the tree back as text. The reader's events go to a
 * builder that keeps the open containers on a list and hands each finished one to its parent; the
 * writer walks the tree with a similar list, which holds its place in each open container.
 * Copying, comparing and destroying a tree also keep their pending work in vectors, so deep
 * nesting uses heap memory and not the call stack. New recursion over children would break that.
 */
#include "testing/json_tree.h"

#include <cmath>
#include <map>
#include <utility>

namespace vorn::testing {

namespace {

// Builds the tree that ParseJson returns.
class TreeBuilder : public JsonHandler {
 public:
  // Call after a successful read. root_ stays null until the outermost value is complete, since
  // open containers live in open_.
  JsonValue Take() { return std::move(root_); }

  void BeginArray() override { open_.push_back({JsonValue::MakeArray(), {}}); }
  void BeginObject() override {
    open_.push_back({JsonValue::MakeObject(), {}});
  }
  void Key(std::string* key) override { open_.back().key = std::move(*key); }
  void End() override {
    // Moved out before the pop destroys the frame; after the pop the back of open_ is the parent
    // that Add fills.
    JsonValue done = std::move(open_.back().value);
    open_.pop_back();
    Add(std::move(done));
  }
  void String(std::string* s) override {
    Add(JsonValue::String(std::move(*s)));
  }
  void Number(double n) override { Add(JsonValue::Number(n)); }
  void Bool(bool b) override { Add(JsonValue::Bool(b)); }
  void Null() override { Add(JsonValue::Null()); }

 private:
  // A container being filled; key is the member name awaiting its value.
  struct Frame {
    JsonValue value;
    std::string key;
  };

  // Puts a finished value where it belongs. For {"a":[1]} the 1 joins the array, the first End
  // adds the array to the object under "a", and the last End finds no open container and makes the
  // object the root.
  void Add(JsonValue value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return;
    }
    Frame& top = open_.back();
    if (top.value.is_array()) {
      top.value.array().push_back(std::move(value));
    } else {
      top.value.object().push_back(
          JsonMember{std::move(top.key), std::move(value)});
      top.key.clear();
    }
  }

  std::vector<Frame> open_;
  JsonValue root_;
};

// The members an object's compact text holds, in ascending key order, each
// key once with its last value. Built another way than the streaming
// writer's order, so that the two check each other.
std::vector<size_t> KeyOrder(const JsonValue::Object& members) {
  std::map<std::string_view, size_t> last;
  // A later duplicate overwrites the earlier index: keys b, a, b give a at 1 and b at 2. The views
  // borrow the members' keys, and only indexes leave the function.
  for (size_t i = 0; i < members.size(); ++i) last[members[i].key] = i;
  std::vector<size_t> order;
  order.reserve(last.size());
  for (const auto& [key, index] : last) order.push_back(index);
  return order;
}

Error NonFiniteError(double n) {
  // NaN goes first: it fails every ordering comparison and would otherwise be shown as -Inf.
  const char* shown = std::isnan(n) ? "NaN" : n > 0 ? "+Inf" : "-Inf";
  return Error(std::string("json: unsupported value: ") + shown);
}

// Each round writes cur, if set, and then takes the next child from the innermost open container;
// the text is complete when none is open. The stack points into root, so the tree must not change
// meanwhile.
Result<std::string> Encode(const JsonValue& root, bool compact,
                           std::string_view indent) {
  struct Frame {
    const JsonValue* value;
    size_t next;
    std::vector<size_t> order;  // members to write, for objects
  };
  std::string out;
  std::vector<Frame> stack;
  auto newline = [&](size_t depth) {
    out.push_back('\n');
    for (size_t i = 0; i < depth; ++i) out.append(indent);
  };
  const JsonValue* cur = &root;
  for (;;) {
    if (cur != nullptr) {
      switch (cur->kind()) {
        case JsonValue::Kind::kNull:
          out += "null";
          break;
        case JsonValue::Kind::kBool:
          out += cur->bool_value() ? "true" : "false";
          break;
        case JsonValue::Kind::kNumber:
          if (!std::isfinite(cur->number())) {
            return NonFiniteError(cur->number());
          }
          out += FormatJsonNumber(cur->number());
          break;
        case JsonValue::Kind::kString:
          AppendJsonString(&out, cur->str());
          break;
        case JsonValue::Kind::kArray:
          // Empty containers are finished here, so a frame on the stack has at least one child and
          // its closing bracket can go on a line of its own.
          if (cur->array().empty()) {
            out += "[]";
          } else {
            out.push_back('[');
            stack.push_back(Frame{cur, 0, {}});
          }
          break;
        case JsonValue::Kind::kObject: {
          std::vector<size_t> order;
          if (compact) {
            order = KeyOrder(cur->object());
          } else {
            order.resize(cur->object().size());
            for (size_t i = 0; i < order.size(); ++i) order[i] = i;
          }
          if (order.empty()) {
            out += "{}";
          } else {
            out.push_back('{');
            stack.push_back(Frame{cur, 0, std::move(order)});
          }
          break;
        }
      }
      cur = nullptr;
    }
    if (stack.empty()) break;
    Frame& top = stack.back();
    bool is_array = top.value->is_array();
    // An object counts by order, which is shorter than the members when compact output drops
    // duplicates.
    size_t count = is_array ? top.value->array().size() : top.order.size();
    if (top.next == count) {
      // The frame is still on the stack, so one level less lines the bracket up with the line that
      // opened it.
      if (!compact) newline(stack.size() - 1);
      out.push_back(is_array ? ']' : '}');
      stack.pop_back();
      continue;
    }
    if (top.next > 0) out.push_back(',');
    if (!compact) newline(stack.size());
    if (is_array) {
      cur = &top.value->array()[top.next];
    } else {
      const JsonMember& m = top.value->object()[top.order[top.next]];
      AppendJsonString(&out, m.key);
      out += compact ? ":" : ": ";
      cur = &m.value;
    }
    // Advance now: opening a child may reallocate the stack and leave top dangling.
    ++top.next;
  }
  return out;
}

}  // namespace

JsonValue::JsonValue() noexcept = default;

JsonValue JsonValue::Null() { return JsonValue(); }

JsonValue JsonValue::MakeArray() { return MakeArray(Array()); }

JsonValue JsonValue::MakeObject() { return MakeObject(Object()); }

JsonValue JsonValue::Bool(bool b) {
  JsonValue v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

JsonValue JsonValue::Number(double n) {
  JsonValue v;
  v.kind_ = Kind::kNumber;
  v.number_ = n;
  return v;
}

JsonValue JsonValue::String(std::string s) {
  JsonValue v;
  v.kind_ = Kind::kString;
  v.string_ = std::move(s);
  return v;
}

JsonValue JsonValue::MakeArray(Array items) {
  JsonValue v;
  v.kind_ = Kind::kArray;
  v.array_ = std::move(items);
  return v;
}

JsonValue JsonValue::MakeObject(Object members) {
  JsonValue v;
  v.kind_ = Kind::kObject;
  v.object_ = std::move(members);
  return v;
}

JsonValue::JsonValue(const JsonValue& other) { CopyFrom(other); }

// Being noexcept lets vectors move their elements when they grow instead of copying whole trees.
JsonValue::JsonValue(JsonValue&& other) noexcept
    : kind_(other.kind_),
      bool_(other.bool_),
      number_(other.number_),
      string_(std::move(other.string_)),
      array_(std::move(other.array_)),
      object_(std::move(other.object_)) {
  other.kind_ = Kind::kNull;
}

JsonValue& JsonValue::operator=(const JsonValue& other) {
  // Copy first, then swap: a failed allocation leaves this value intact, and the source may be
  // this value or a part of it.
  JsonValue copy(other);
  Swap(copy);
  return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  // The same order lets a value be assigned from its own child: the child is out before the old
  // tree dies.
  JsonValue moved(std::move(other));
  Swap(moved);
  return *this;
}

// The tree must be emptied first, or the vectors would destroy their children recursively.
JsonValue::~JsonValue() { Flatten(); }

void JsonValue::Swap(JsonValue& other) noexcept {
  std::swap(kind_, other.kind_);
  std::swap(bool_, other.bool_);
  std::swap(number_, other.number_);
  string_.swap(other.string_);
  array_.swap(other.array_);
  object_.swap(other.object_);
}

void JsonValue::CopyFrom(const JsonValue& src) {
  std::vector<std::pair<const JsonValue*, JsonValue*>> todo{{&src, this}};
  while (!todo.empty()) {
    auto [s, d] = todo.back();
    todo.pop_back();
    d->kind_ = s->kind_;
    d->bool_ = s->bool_;
    d->number_ = s->number_;
    d->string_ = s->string_;
    // Sized once, so the element addresses queued below stay valid.
    d->array_.resize(s->array_.size());
    for (size_t i = 0; i < s->array_.size(); ++i) {
      todo.emplace_back(&s->array_[i], &d->array_[i]);
    }
    d->object_.resize(s->object_.size());
    for (size_t i = 0; i < s->object_.size(); ++i) {
      d->object_[i].key = s->object_[i].key;
      todo.emplace_back(&s->object_[i].value, &d->object_[i].value);
    }
  }
}

void JsonValue::Flatten() noexcept {
  // Ends the chain: values that take has emptied come through here when they are destroyed.
  if (array_.empty() && object_.empty()) return;
  std::vector<JsonValue> pending;
  auto take = [&pending](JsonValue& v) {
    for (JsonValue& child : v.array_) pending.push_back(std::move(child));
    v.array_.clear();
    for (JsonMember& m : v.object_) pending.push_back(std::move(m.value));
    v.object_.clear();
  };
  take(*this);
  while (!pending.empty()) {
    JsonValue v = std::move(pending.back());
    pending.pop_back();
    take(v);
  }
}

const JsonValue* JsonValue::Find(std::string_view key) const {
  for (auto it = object_.rbegin(); it != object_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

void JsonValue::Set(std::string key, JsonValue value) {
  if (kind_ != Kind::kObject) *this = MakeObject();
  // Searched from the end to change the member Find returns; earlier duplicates stay as they are.
  for (auto it = object_.rbegin(); it != object_.rend(); ++it) {
    if (it->key == key) {
      it->value = std::move(value);
      return;
    }
  }
  object_.push_back(JsonMember{std::move(key), std::move(value)});
}

bool JsonValue::operator==(const JsonValue& other) const {
  std::vector<std::pair<const JsonValue*, const JsonValue*>> todo{
      {this, &other}};
  while (!todo.empty()) {
    auto [a, b] = todo.back();
    todo.pop_back();
    if (a->kind_ != b->kind_) return false;
    switch (a->kind_) {
      case Kind::kNull:
        break;
      case Kind::kBool:
        if (a->bool_ != b->bool_) return false;
        break;
      case Kind::kNumber:
        // NaN differs from itself, so a tree holding one is not equal to its own copy.
        if (a->number_ != b->number_) return false;
        break;
      case Kind::kString:
        if (a->string_ != b->string_) return false;
        break;
      case Kind::kArray:
        if (a->array_.size() != b->array_.size()) return false;
        for (size_t i = 0; i < a->array_.size(); ++i) {
          // The sizes agree by now, so the index is valid in both; the contents are compared in a
          // later round.
          todo.emplace_back(&a->array_[i], &b->array_[i]);
        }
        break;
      case Kind::kObject:
        if (a->object_.size() != b->object_.size()) return false;
        for (size_t i = 0; i < a->object_.size(); ++i) {
          // Order counts: {"a":1,"b":2} differs from {"b":2,"a":1}.
          if (a->object_[i].key != b->object_[i].key) return false;
          todo.emplace_back(&a->object_[i].value, &b->object_[i].value);
        }
        break;
    }
  }
  return true;
}

Result<JsonValue> ParseJson(std::string_view text,
                            const JsonReadOptions& options) {
  TreeBuilder tree;
  if (Error err = ReadJsonEvents(text, &tree, options); !err.ok()) return err;
  return tree.Take();
}

Result<std::string> EncodeJsonCompact(const JsonValue& value) {
  return Encode(value, true, "");
}

Result<std::string> EncodeJsonIndented(const JsonValue& value,
                                       std::string_view indent) {
  return Encode(value, false, indent);
}

}  // namespace vorn::testing
