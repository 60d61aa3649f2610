#pragma once
// Watches the test program's operator new: counts allocations and can make one of them fail.

namespace allocation_probe {

// Starts counting; the `fail_at`-th allocation from now fails (0: none fails).
void Start(int fail_at = 0);
// Stops counting and gives the number of allocations seen since Start.
int Stop();

// Counts for one scope.
class Scope {
public:
    explicit Scope(int fail_at = 0) { Start(fail_at); }
    ~Scope() {
        if (!stopped_) Stop();
    }
    int Finish() {
        stopped_ = true;
        return Stop();
    }

private:
    bool stopped_ = false;
};

}  // namespace allocation_probe
