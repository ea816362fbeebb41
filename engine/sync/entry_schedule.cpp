/*
 * Decides which lines of a list may be worked on at the same time: entries with the same key, or
 * one below the other, go one after the other in list order. Admit makes the next line's key and
 * holds the entry back while an earlier unfinished one overlaps it; the Pick methods hand out
 * ready entries through Take; Finish lets go those that waited. Nothing here locks: EntryPool
 * makes these calls with its mutex held.
 */
#include "engine/sync/entry_schedule.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "engine/fs/text.h"

namespace tandra {

namespace {

// HashOf and the running hash in Admit must share both numbers, or a folder on the way would not
// be found under its own entry's hash.
constexpr uint64_t kFnvOffset = 1469598103934665603ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

uint64_t HashOf(std::string_view text) {
  uint64_t h = kFnvOffset;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= kFnvPrime;
  }
  return h;
}

// True when `inner` lies below the folder `outer` (both keys).
bool IsBelow(std::string_view inner, std::string_view outer) {
  // With / as separator, "a/b" is below "a", but "ab" and "a" itself are not. The size test comes
  // first and keeps the last index in range.
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == kSeparator;
}

// The UTF-8 sequence starting at text[pos]: its code point and length, or
// length 0 where the bytes are not UTF-8.
size_t DecodeUtf8(std::string_view text, size_t pos, char32_t& out) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  size_t length = 0;
  char32_t cp = 0;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    length = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (pos + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0;
    // Each further byte adds six bits: C3 89 starts with 3 and gives 3 * 64 + 9 = 201, U+00C9.
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  out = cp;
  return length;
}

void EncodeUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The character classes of Unicode, whatever locale the program runs in
// (null where the system has no UTF-8 locale: ASCII is folded then).
locale_t Utf8Locale() {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return utf8;
}

std::string FoldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t utf8 = Utf8Locale();
  for (size_t pos = 0; pos < text.size();) {
    char32_t cp = 0;
    const size_t length = DecodeUtf8(text, pos, cp);
    if (length == 0) {
      // A byte that is not UTF-8 is kept as it is and decoding starts again at the next one, so a
      // name in another encoding still gets a key.
      out.push_back(text[pos++]);
      continue;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp));
    } else if (utf8 != static_cast<locale_t>(nullptr)) {
      // Folds one code point to one, but its length in bytes may change, so positions in the key
      // do not match those in the line.
      EncodeUtf8(static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8)), out);
    } else {
      out.append(text.substr(pos, length));
    }
    pos += length;
  }
  return out;
}

}  // namespace

// Puts one separator between names, so lines that PathNames splits into the same names get equal
// keys; without names the key is empty.
std::string EntryKey(std::string_view line) {
  std::string key;
  for (const std::string_view name : PathNames(line)) {
    if (!key.empty()) key.push_back(kSeparator);
    key.append(name);
  }
  return key;
}

std::string FoldedEntryKey(std::string_view line) { return FoldCase(EntryKey(line)); }

// The caller makes sure that a line is left. Only entries admitted earlier can block this one, so
// no two ever wait for each other.
void EntrySchedule::Admit() {
  const size_t index = admitted_++;
  Entry entry;
  entry.key = fold_case_ ? FoldedEntryKey(lines_[index]) : EntryKey(lines_[index]);
  entry.hash = HashOf(entry.key);
  // The hash of each folder on the way, one pass over the key.
  uint64_t h = kFnvOffset;
  for (const char c : entry.key) {
    // Taken before the separator is mixed in: "a/b/c" leaves the hashes of "a" and "a/b", equal to
    // those of entries with these keys.
    if (c == kSeparator) entry.ancestors.push_back(h);
    h ^= static_cast<unsigned char>(c);
    h *= kFnvPrime;
  }
  const size_t slash = entry.key.rfind(kSeparator);
  // Entries without a folder share one group. Groups go by hash alone: a collision merely puts two
  // folders together, which changes the order of picking, not what blocks what.
  entry.folder = slash == std::string::npos ? HashOf("") : entry.ancestors.back();
  std::vector<size_t> blockers;
  // A line that names no entry fails at once: it overlaps nothing.
  if (!entry.key.empty()) {
    // The same entry, and the folders on its way. A hash names a key only
    // where the keys agree: that is checked.
    const auto same = at_key_.find(entry.hash);
    if (same != at_key_.end()) {
      for (const size_t other : same->second) {
        if (entries_.at(other).key == entry.key) blockers.push_back(other);
      }
    }
    for (const uint64_t ancestor : entry.ancestors) {
      const auto above = at_key_.find(ancestor);
      if (above == at_key_.end()) continue;
      for (const size_t other : above->second) {
        if (IsBelow(entry.key, entries_.at(other).key)) blockers.push_back(other);
      }
    }
    // What lies below it.
    const auto below = below_key_.find(entry.hash);
    // The reverse case: "a", admitted while "a/b" is unfinished, waits for it.
    if (below != below_key_.end()) {
      for (const size_t other : below->second) {
        if (IsBelow(entries_.at(other).key, entry.key)) blockers.push_back(other);
      }
    }
    std::sort(blockers.begin(), blockers.end());
    blockers.erase(std::unique(blockers.begin(), blockers.end()), blockers.end());
    for (const size_t b : blockers) entries_.at(b).blocking.push_back(index);
    entry.blockers = static_cast<int>(blockers.size());
    // Entered only after the search: the entry would otherwise find itself, and at() would throw
    // as entries_ does not have it yet.
    at_key_[entry.hash].push_back(index);
    for (const uint64_t ancestor : entry.ancestors) below_key_[ancestor].push_back(index);
  }
  ++folders_[entry.folder].unfinished;
  const bool ready = entry.blockers == 0;
  entries_.emplace(index, std::move(entry));
  // Counts blocked entries as well as ready ones, until Take hands them out.
  ++waiting_;
  if (ready) MakeReady(index);
}

// by_first_ready_ holds one item per folder with ready entries, under the lowest of them. With 5
// and 9 ready, 7 just joins the set, while 3 replaces the item of 5.
void EntrySchedule::MakeReady(size_t index) {
  const uint64_t name = entries_.at(index).folder;
  Folder& folder = folders_.at(name);
  if (!folder.ready.empty()) {
    if (*folder.ready.begin() < index) {
      folder.ready.insert(index);
      return;
    }
    by_first_ready_.erase(*folder.ready.begin());
  }
  folder.ready.insert(index);
  by_first_ready_[index] = name;
}

size_t EntrySchedule::Take(std::map<size_t, uint64_t>::iterator chosen) {
  const size_t index = chosen->first;
  const uint64_t name = chosen->second;
  by_first_ready_.erase(chosen);
  Folder& folder = folders_.at(name);
  folder.ready.erase(folder.ready.begin());
  if (!folder.ready.empty()) by_first_ready_[*folder.ready.begin()] = name;
  ++folder.at_work;
  --waiting_;
  return index;
}

// Prefers the earliest entry whose folder has none at work. With 2 ready in a busy folder and 6 in
// an idle one it takes 6; if both are busy, 2 or, with idle_folder_only, none.
size_t EntrySchedule::Pick(bool idle_folder_only) {
  if (by_first_ready_.empty()) return kNone;
  auto chosen = by_first_ready_.end();
  for (auto it = by_first_ready_.begin(); it != by_first_ready_.end(); ++it) {
    if (folders_.at(it->second).at_work == 0) {
      chosen = it;
      break;
    }
  }
  if (chosen == by_first_ready_.end()) {
    if (idle_folder_only) return kNone;
    chosen = by_first_ready_.begin();
  }
  return Take(chosen);
}

size_t EntrySchedule::PickEarliest(size_t only) {
  if (by_first_ready_.empty()) return kNone;
  const auto earliest = by_first_ready_.begin();
  // Ends a single worker's run at a gap: after 4 it asks for 5, and if 5 is blocked it gets kNone
  // although 6 may be ready.
  if (only != kNone && earliest->first != only) return kNone;
  return Take(earliest);
}

// The entry at index must be unfinished, as its folder is read from it; the one taken is the
// folder's earliest ready, not necessarily the next number.
size_t EntrySchedule::PickBeside(size_t index) {
  const auto entry = entries_.find(index);
  if (entry == entries_.end()) return kNone;
  const Folder& folder = folders_.at(entry->second.folder);
  if (folder.ready.empty()) return kNone;
  return Take(by_first_ready_.find(*folder.ready.begin()));
}

void EntrySchedule::Finish(size_t index) {
  const auto found = entries_.find(index);
  if (found == entries_.end()) return;
  Entry entry = std::move(found->second);
  entries_.erase(found);
  for (const size_t later : entry.blocking) {
    // An entry that waits cannot have been taken or finished, so at() finds it. It becomes ready
    // when its last blocker ends.
    if (--entries_.at(later).blockers == 0) MakeReady(later);
  }
  const auto forget = [index](std::unordered_map<uint64_t, std::vector<size_t>>& map, uint64_t hash) {
    const auto it = map.find(hash);
    std::vector<size_t>& indexes = it->second;
    // Removes one occurrence per call, matching the one Admit added; the hash must be in the map.
    indexes.erase(std::find(indexes.begin(), indexes.end(), index));
    if (indexes.empty()) map.erase(it);
  };
  if (!entry.key.empty()) {
    forget(at_key_, entry.hash);
    for (const uint64_t ancestor : entry.ancestors) forget(below_key_, ancestor);
  }
  Folder& folder = folders_.at(entry.folder);
  --folder.at_work;
  // Blocked entries count as unfinished too, so the folder is still there when MakeReady looks it
  // up for them.
  if (--folder.unfinished == 0) folders_.erase(entry.folder);
}

}  // namespace tandra
