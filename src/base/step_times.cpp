// The sums of the timing build: a handful of steps, so a linear search by name is the cheapest.
#include "base/step_times.h"

#include <unistd.h>

#include <algorithm>
#include <string>

namespace quillfen {

namespace {

void addTime(StepTimes* times, std::string_view name, bool check) {
    if (times == nullptr) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    auto step = std::find_if(times->steps.begin(), times->steps.end(),
                             [&](const StepTimes::Step& s) { return s.name == name; });
    if (step == times->steps.end()) {
        times->steps.push_back(StepTimes::Step{name, check});
        step = times->steps.end() - 1;
    }
    ++step->count;
    step->total += now - times->last;
    // Read again, so that the bookkeeping above is nobody's step.
    times->last = std::chrono::steady_clock::now();
}

}  // namespace

void startStepClock(StepTimes* times) {
    if (times == nullptr) {
        return;
    }
    times->last = std::chrono::steady_clock::now();
}

void markStep(StepTimes* times, std::string_view name) {
    addTime(times, name, false);
}

void markCheckStep(StepTimes* times, std::string_view name) {
    addTime(times, name, true);
}

void countConnection(StepTimes* times) {
    if (times != nullptr) {
        ++times->connections;
    }
}

void writeStepTimes(const StepTimes* times) {
    if (times == nullptr) {
        return;
    }
    std::string text;
    for (const StepTimes::Step& step : times->steps) {
        text += "temps d'étape\t" + std::string(step.name) + "\t" +
                (step.check ? "contrôle" : "connexion") + "\t" + std::to_string(step.count) + "\t" +
                std::to_string(step.total.count()) + "\n";
    }
    text += "connexions mesurées\t" + std::to_string(times->connections) + "\n";
    // One write, as the log's lines are; a short one is of no consequence in a measuring build.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace quillfen
