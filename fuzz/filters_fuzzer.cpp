// Filter normalisation and matching on arbitrary text: the normalised forms
// keep their shape, and matching agrees with the plain definitions.
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/check/filters.h"
#include "engine/fs/text.h"

namespace {

using tandra::fuzz::Require;

}  // namespace

// Each input is checked against a second, plain statement of the filter rules, so a change of the
// rules in the engine has to be made here too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tandra;
  const std::string input(reinterpret_cast<const char*>(data), size);
  // Split the input into a filter, an exclude filter and a name at NUL bytes.
  const size_t a = input.find('\0');
  // With no NUL, a is npos and substr takes the whole input, leaving the other two parts empty.
  // "txt\0log\0a.txt" gives the filter "txt", the exclude "log" and the name "a.txt"; later NULs
  // stay in the name.
  const std::string filter = input.substr(0, a);
  const std::string rest = a == std::string::npos ? std::string() : input.substr(a + 1);
  const size_t b = rest.find('\0');
  const std::string exclude = rest.substr(0, b);
  const std::string name = b == std::string::npos ? std::string() : rest.substr(b + 1);

  const std::string include = NormalizeTypeFilter(filter);
  Require(!include.empty() && include.back() == ',', "a type filter ends in a comma");
  Require(include.find(' ') == std::string::npos && include.find(';') == std::string::npos,
          "no blanks or semicolons are left");
  Require(LowerAscii(include) == include, "lower-cased");
  const std::string path = NormalizePathFilter(filter);
  Require(path.empty() == Trim(filter).empty(), "only a blank path filter is empty");
  for (const std::string& fragment : SplitFilterList(path, ",")) {
    Require(!fragment.empty() && fragment.find_first_of(",; ") == std::string::npos, "fragments are clean");
    Require(PathMatchesAny(fragment, {fragment}), "a fragment matches itself");
    Require(PathMatchesAny(LowerAscii(fragment) + "/x", {fragment}), "matching ignores ASCII case");
  }
  // A normalised type filter holds at least its comma, so a blank exclude is kept empty here to
  // mean that nothing is refused.
  const std::string exclude_n = Trim(exclude).empty() ? std::string() : NormalizeTypeFilter(exclude);
  const std::string key = TypeKey(name);
  // The empty key is ruled out first because find("") succeeds in every string. Only "*," admits a
  // name without a key.
  const bool included = include == "*," || (!key.empty() && include.find(key) != std::string::npos);
  const bool refused = !exclude_n.empty() && !key.empty() && exclude_n.find(key) != std::string::npos;
  // A key found in both filters is refused: the exclude wins.
  Require(TypeFilterAdmits(name, include, exclude_n) == (included && !refused), "admission by definition");
  return 0;
}
