// The machine's registry tree: keys, values, paths and the roots.
#include <algorithm>

#include "platform/machine/machine.h"
#include "win32/registry.h"

namespace win32::registry {

namespace {

// Looks up, creates, changes and removes registry keys in memory, below two stored roots. Paths
// are cut into names at backslashes, and each name is matched without regard to ASCII case while
// walking down from a key. A parent owns its children through shared pointers, while a child holds
// a plain pointer back, so removal must clear that pointer. The classes and current-user roots are
// not stored apart but resolve to ordinary keys below the other two. Removed keys are marked, and
// find and create refuse one that a caller still holds.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Calls `part` with each non-empty name of a backslash path, in order; stops
// when it returns false.
template <class F>
bool eachPart(std::string_view path, F part) {
  while (!path.empty()) {
    auto end = path.find('\\');
    auto name = path.substr(0, end);
    if (!name.empty() && !part(name)) return false;
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  return true;
}

bool startsWithName(std::string_view path, std::string_view prefix, std::string_view* rest) {
  if (path.size() < prefix.size() || !sameName(path.substr(0, prefix.size()), prefix)) return false;
  auto after = path.substr(prefix.size());
  // The prefix must end at a name boundary: \Registry\Machine\SOFTWARE passes with \SOFTWARE as
  // the rest, while \Registry\MachineX fails.
  if (!after.empty() && after.front() != '\\') return false;
  *rest = after;
  return true;
}

}  // namespace

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return upper(x) == upper(y); });
}

// A removed key has lost its parent pointer, so its path is just its own name.
std::string Key::path() const { return parent_ ? parent_->path() + "\\" + name_ : name_; }

std::shared_ptr<Key> Key::subkey(std::string_view name) const {
  for (auto& child : subkeys_)
    if (sameName(child->name_, name)) return child;
  return nullptr;
}

const Value* Key::value(std::string_view name) const {
  for (auto& v : values_)
    if (sameName(v.name, name)) return &v;
  return nullptr;
}

void Key::setValue(std::string_view name, DWORD type, std::span<const BYTE> data) {
  touch();
  // An overwritten value keeps the spelling its name was first stored with; only type and data are
  // replaced.
  for (auto& v : values_) {
    if (sameName(v.name, name)) {
      v.type = type;
      v.data.assign(data.begin(), data.end());
      return;
    }
  }
  values_.push_back(Value{std::string(name), type, std::vector<BYTE>(data.begin(), data.end())});
}

bool Key::deleteValue(std::string_view name) {
  auto it = std::find_if(values_.begin(), values_.end(), [&](const Value& v) { return sameName(v.name, name); });
  if (it == values_.end()) return false;
  values_.erase(it);
  touch();
  return true;
}

void Key::touch() {
  if (auto* m = machine::Machine::currentOrNull()) lastWrite_ = m->now();
}

Tree::Tree(machine::Machine&)
    : localMachine_(std::make_shared<Key>("HKEY_LOCAL_MACHINE", nullptr, false)),
      users_(std::make_shared<Key>("HKEY_USERS", nullptr, false)) {
  // The keys behind the views exist from the start, as on an installed system.
  root(Root::ClassesRoot);
  root(Root::CurrentUser);
}

std::shared_ptr<Key> Tree::root(Root r) {
  switch (r) {
    case Root::LocalMachine:
      return localMachine_;
    case Root::Users:
      return users_;
    // The views are created on demand, so they work again even after their key was removed.
    case Root::ClassesRoot:
      return create(localMachine_, "SOFTWARE\\Classes");
    case Root::CurrentUser:
      return create(users_, ".DEFAULT");
  }
  return nullptr;
}

std::shared_ptr<Key> Tree::find(const std::shared_ptr<Key>& from, std::string_view path) const {
  // A removed key keeps its subkeys_ list, so without this test a stale key would still lead to
  // its dead children.
  if (!from || from->deleted()) return nullptr;
  auto key = from;
  bool found = eachPart(path, [&](std::string_view name) {
    key = key->subkey(name);
    return key != nullptr;
  });
  return found ? key : nullptr;
}

// The created flag speaks for the last name alone: with A present and B absent, the path A\B sets
// it to false and then to true. An empty path returns the starting key and leaves it false.
std::shared_ptr<Key> Tree::create(const std::shared_ptr<Key>& from, std::string_view path, bool isVolatile,
                                  bool* created) {
  if (created) *created = false;
  if (!from || from->deleted()) return nullptr;
  auto key = from;
  eachPart(path, [&](std::string_view name) {
    auto next = key->subkey(name);
    if (!next) {
      next = std::make_shared<Key>(std::string(name), key.get(), isVolatile);
      next->touch();
      key->subkeys_.push_back(next);
      key->touch();
      if (created) *created = true;
    } else if (created) {
      *created = false;
    }
    key = next;
    return true;
  });
  return key;
}

std::shared_ptr<Key> Tree::findNative(std::string_view path) {
  std::string_view rest;
  if (startsWithName(path, "\\Registry\\Machine", &rest)) return find(localMachine_, rest);
  if (startsWithName(path, "\\Registry\\User", &rest)) return find(users_, rest);
  return nullptr;
}

Tree::Removal Tree::remove(Key& key, bool withSubtree) {
  // A null parent means either a root, which cannot be removed, or a key removed earlier, which
  // counts as success.
  if (!key.parent_) return key.deleted_ ? Removal::Deleted : Removal::IsRoot;
  if (!key.subkeys_.empty() && !withSubtree) return Removal::HasSubkeys;
  Key& parent = *key.parent_;
  // Keep the key alive until it is marked: the parent holds its last owner.
  auto it = std::find_if(parent.subkeys_.begin(), parent.subkeys_.end(),
                         [&](const std::shared_ptr<Key>& k) { return k.get() == &key; });
  auto self = *it;
  parent.subkeys_.erase(it);
  parent.touch();
  // A local struct shares this method's access to the private members of Key, and its static
  // function can call itself.
  struct Mark {
    static void down(Key& k) {
      for (auto& child : k.subkeys_) down(*child);
      k.deleted_ = true;
      k.parent_ = nullptr;
    }
  };
  Mark::down(key);
  return Removal::Deleted;
}

void Tree::flush() {
  ++flushes_;
  if (!boundFile_.empty()) saveFile(boundFile_);
}

Tree& tree() { return machine::Machine::current().service<Tree>(); }

}  // namespace win32::registry
