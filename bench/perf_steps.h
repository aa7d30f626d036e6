// The timing build's per-step sums, as the daemon writes them when RESTART ends it, read back
// and laid out as the benchmark's step table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfen::bench {

struct StepSum {
    std::string name;
    bool check = false;  // a step of the caller check
    std::uint64_t count = 0;
    double totalNs = 0;
};

struct StepSums {
    std::uint64_t connections = 0;
    std::vector<StepSum> steps;  // in the order the daemon first met them
};

// The sums in a daemon log; nothing when it holds no connection count or a line is malformed.
std::optional<StepSums> parseStepSums(std::string_view log);

// What the run around the sums measured, for the table's note.
struct StepRun {
    int cpu = -1;
    int pings = 0;
    bool firstConnections = false;  // each connection a new copy's first
    double pingMedian = -1;         // the client's round trip through the timing daemon
    double plainMedian = -1;        // and through the plain server, same CPU
};

// The table: each step's mean per connection and its share of the caller check.
void emitStepTable(const StepSums& sums, const StepRun& run, std::string& out);

}  // namespace quillfen::bench
