#include "plan_store.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/file_system.h"

namespace tandra::cli {

namespace {

const char* FileName(ResultList list) {
  switch (list) {
    case ResultList::New: return "new.txt";
    case ResultList::Update: return "update.txt";
    case ResultList::Delete: return "delete.txt";
  }
  return "";
}

}  // namespace

std::vector<std::string>& PlanLists::Of(ResultList list) {
  switch (list) {
    case ResultList::New: return new_lines;
    case ResultList::Update: return update_lines;
    case ResultList::Delete: break;
  }
  return delete_lines;
}

const std::vector<std::string>& PlanLists::Of(ResultList list) const {
  return const_cast<PlanLists*>(this)->Of(list);
}

PlanStore::PlanStore(std::string folder) : folder_(std::move(folder)) {
  while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
}

std::string PlanStore::ListPath(ResultList list) const { return folder_ + "/" + FileName(list); }

FsStatus PlanStore::Prepare() const {
  std::string partial;
  size_t pos = 0;
  while (pos <= folder_.size()) {
    size_t slash = folder_.find('/', pos);
    if (slash == std::string::npos) slash = folder_.size();
    partial = folder_.substr(0, slash);
    pos = slash + 1;
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return FsError{errno, partial};
  }
  FsResult<FileStat> st = StatFollow(folder_);
  if (!st) return st.error();
  if (st->kind != EntryKind::Folder) return FsError{ENOTDIR, folder_};
  return Ok();
}

FsStatus PlanStore::WriteList(ResultList list, const std::vector<std::string>& lines) const {
  std::string data;
  for (const std::string& line : lines) {
    data.append(line);
    data.push_back('\n');
  }
  return ReplaceFileContents(ListPath(list), data);
}

FsStatus PlanStore::WriteMemory(const RunMemory& memory) const {
  std::string data = "# Written by tandra-cli: the roots that the lists are relative to.\n";
  data += "SourceRoot=" + EscapeValue(memory.SourceRoot) + "\n";
  data += "TargetRoot=" + EscapeValue(memory.TargetRoot) + "\n";
  data += "DeployRoot=" + EscapeValue(memory.DeployRoot) + "\n";
  data += "RunStarted=" + std::to_string(memory.RunStarted.ms) + "\n";
  return ReplaceFileContents(MemoryPath(), data);
}

FsStatus PlanStore::AppendLog(const std::vector<std::string>& lines) const {
  std::string data;
  for (const std::string& line : lines) {
    data.append(line);
    data.push_back('\n');
  }
  return AppendToFile(LogPath(), data);
}

FsResult<std::vector<std::string>> PlanStore::ReadList(ResultList list) const {
  FsResult<std::string> content = ReadWholeFile(ListPath(list));
  if (!content) {
    if (content.error().code == ENOENT) return std::vector<std::string>{};
    return content.error();
  }
  return SplitLines(content.value());
}

FsResult<RunMemory> PlanStore::ReadMemory() const {
  FsResult<std::string> content = ReadWholeFile(MemoryPath());
  if (!content) return content.error();
  RunMemory memory;
  bool have_source = false, have_target = false;
  for (const std::string& line : SplitLines(content.value())) {
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return FsError{EINVAL, MemoryPath()};
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    std::string raw;
    if (key == "RunStarted") {
      char* end = nullptr;
      errno = 0;
      const long long ms = std::strtoll(value.c_str(), &end, 10);
      if (errno != 0 || end == value.c_str() || *end != 0) return FsError{EINVAL, MemoryPath()};
      memory.RunStarted.ms = ms;
      continue;
    }
    if (!UnescapeValue(value, raw)) return FsError{EINVAL, MemoryPath()};
    if (key == "SourceRoot") {
      memory.SourceRoot = raw;
      have_source = true;
    } else if (key == "TargetRoot") {
      memory.TargetRoot = raw;
      have_target = true;
    } else if (key == "DeployRoot") {
      memory.DeployRoot = raw;
    }
  }
  if (!have_source || !have_target) return FsError{EINVAL, MemoryPath()};
  return memory;
}

std::string EscapeValue(const std::string& raw) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '%') {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

bool UnescapeValue(const std::string& escaped, std::string& raw) {
  raw.clear();
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '%') {
      raw.push_back(escaped[i]);
      continue;
    }
    if (i + 2 >= escaped.size()) return false;
    const int hi = digit(escaped[i + 1]);
    const int lo = digit(escaped[i + 2]);
    if (hi < 0 || lo < 0) return false;
    raw.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::vector<std::string> SplitLines(const std::string& content) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    const bool last = end == std::string::npos;
    if (last) end = content.size();
    size_t stop = end;
    if (stop > pos && content[stop - 1] == '\r') --stop;
    lines.emplace_back(content, pos, stop - pos);
    pos = end + 1;
  }
  return lines;
}

}  // namespace tandra::cli
