// String building with += of short strings, then splitting and joining the
// sentence, repeated.
#include <cstdlib>
#include <string>
#include <vector>

#include "timing.h"

static const char* const words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};

// Cuts s at each delimiter, which must not be empty, or from would never move on. "a b" is cut at
// 1, then from = 2 leaves "b" as the rest.
static std::vector<std::string> explode(const std::string& s, const std::string& delimiter) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t at; (at = s.find(delimiter, from)) != std::string::npos; from = at + delimiter.size())
    parts.push_back(s.substr(from, at - from));
  // The rest is added even when empty, so an empty sentence still counts as one part.
  parts.push_back(s.substr(from));
  return parts;
}

static std::string implode(const std::vector<std::string>& parts, const std::string& delimiter) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) joined += delimiter;
    joined += parts[i];
  }
  return joined;
}

int main(int, char** argv) {
  int count = std::atoi(argv[1]), reps = std::atoi(argv[2]);
  double start = cpu_ms();
  int total = 0;
  for (int rep = 0; rep < reps; rep++) {
    std::string sentence;
    for (int i = 0; i < count; i++) {
      if (i) sentence += " ";
      // Adding rep starts each sentence one word further on, going round after eight.
      sentence += words[(i + rep) % 8];
    }
    std::vector<std::string> parts = explode(sentence, " ");
    std::string joined = implode(parts, "-");
    // Two words at rep 0 give "alpha-beta", 10 characters and 2 parts, so 12 is added.
    total += static_cast<int>(joined.size() + parts.size());
  }
  report(std::to_string(total), cpu_ms() - start);
}
