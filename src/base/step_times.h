// What each step of a connection costs the daemon, in a build made to measure it
// (QUILLFEN_STEP_TIMING, never a package). The accept loop owns the sums and passes them down;
// each step point adds the time since the point before it to its step. Without the option the
// value is empty and every point an empty inline function: no clock is read.
#pragma once

#include <string_view>

#ifdef QUILLFEN_STEP_TIMING
#include <chrono>
#include <cstdint>
#include <vector>
#endif

namespace quillfen {

#ifdef QUILLFEN_STEP_TIMING

struct StepTimes {
    struct Step {
        std::string_view name;  // a fixed text
        bool check = false;     // a step of the caller check, not of the rest of the connection
        std::uint64_t count = 0;
        std::chrono::nanoseconds total{};
    };
    std::vector<Step> steps;  // in the order first met
    std::chrono::steady_clock::time_point last;
    std::uint64_t connections = 0;  // served to the end
};

// Each takes a null pointer for "not timed". At the start of a connection: the next point
// counts from now.
void startStepClock(StepTimes* times);
// The time since the previous point, added to the step of that name.
void markStep(StepTimes* times, std::string_view name);
void markCheckStep(StepTimes* times, std::string_view name);
// Once a connection has been served to its end.
void countConnection(StepTimes* times);
// One line per step and one for the connections ("temps d'étape\tNAME\tcontrôle|connexion\t
// COUNT\tNANOSECONDS", "connexions mesurées\tN"), on standard error.
void writeStepTimes(const StepTimes* times);

#else

struct StepTimes {};
inline void startStepClock(StepTimes*) {}
inline void markStep(StepTimes*, std::string_view) {}
inline void markCheckStep(StepTimes*, std::string_view) {}
inline void countConnection(StepTimes*) {}
inline void writeStepTimes(const StepTimes*) {}

#endif

}  // namespace quillfen
