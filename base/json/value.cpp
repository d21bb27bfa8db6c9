/*
 * Stores the members of a JSON object in one vector with unique keys, either sorted by key or in
 * insertion order. order_ selects the lookup: binary search for sorted objects, a linear scan
 * otherwise. The binary search relies on set, erase and from_entries leaving a sorted vector
 * sorted.
 */
#include "base/json/value.h"

#include <algorithm>

namespace base::json {

// Meaningful only for sorted entries. Gives the insertion position when the key is absent,
// possibly the size, so callers check both bound and key.
std::size_t Object::lower_bound(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, std::string_view k) { return e.first < k; });
  return static_cast<std::size_t>(it - entries_.begin());
}

void Object::set(std::string key, Value value) {
  if (order_ == Order::sorted) {
    std::size_t i = lower_bound(key);
    if (i < entries_.size() && entries_[i].first == key) {
      entries_[i].second = std::move(value);
    } else {
      entries_.emplace(entries_.begin() + static_cast<std::ptrdiff_t>(i), std::move(key),
                       std::move(value));
    }
    return;
  }
  // Replacing a value leaves the key at its original place.
  if (Value* v = find(key)) {
    *v = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

const Value* Object::find(std::string_view key) const {
  return const_cast<Object*>(this)->find(key);
}

// The result points into the vector, so adding or erasing entries can invalidate it.
Value* Object::find(std::string_view key) {
  if (order_ == Order::sorted) {
    std::size_t i = lower_bound(key);
    if (i < entries_.size() && entries_[i].first == key) return &entries_[i].second;
    return nullptr;
  }
  for (auto& e : entries_) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

bool Object::erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

Object Object::from_entries(Order order, std::vector<Entry> entries) {
  Object o(order);
  const std::size_t n = entries.size();
  std::vector<std::size_t> idx(n);
  for (std::size_t i = 0; i < n; ++i) idx[i] = i;
  // Sorting indices leaves the input order available for insertion mode. Stability keeps equal
  // keys in input order, which the merge below needs to tell first from last.
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].first < entries[b].first;
  });
  std::vector<bool> keep(n, true);
  // For b=1, a=2, b=3, idx is 1, 0, 2: entry 0 takes the value 3 and entry 2 is dropped, giving
  // b=3, a=2 in insertion order or a=2, b=3 when sorted.
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && entries[idx[j]].first == entries[idx[i]].first) ++j;
    if (j - i > 1) {
      // idx[i] is the first place of the key, idx[j - 1] its last value.
      entries[idx[i]].second = std::move(entries[idx[j - 1]].second);
      for (std::size_t k = i + 1; k < j; ++k) keep[idx[k]] = false;
    }
    i = j;
  }
  o.entries_.reserve(n);
  if (order == Order::sorted) {
    for (std::size_t i : idx) {
      if (keep[i]) o.entries_.push_back(std::move(entries[i]));
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      if (keep[i]) o.entries_.push_back(std::move(entries[i]));
    }
  }
  return o;
}

// Compares position by position, so the same members in a different order are unequal; order_
// itself is not compared.
bool Object::operator==(const Object& other) const {
  return entries_ == other.entries_;
}

const Value* Value::find(std::string_view key) const {
  const Object* o = if_object();
  return o ? o->find(key) : nullptr;
}

}  // namespace base::json
