// A change of a Status record reaches every listener or none: a listener that cannot be made ready
// leaves the record and every listener unchanged, a listener registered while another is made ready
// takes the change too, and the new record is made from the record as it is once all are ready.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "siblings/native/status_holder.hpp"

namespace zolvex::siblings {
namespace {

/// A listener that records what it took; its `hold` runs `during_hold` (if any) before going on and
/// refuses when `refuse` is set.
struct Recorder final : StatusListener {
    std::vector<double> taken;
    bool refuse = false;
    std::function<void()> during_hold;

    void hold(const std::function<void()>& then) override {
        if (during_hold)
            during_hold();
        if (refuse)
            throw std::runtime_error("interrupted");
        then();
    }
    void take(const StatRecord& record) noexcept override { taken.push_back(record.energy); }
};

/// The change of `energy` to `value`, refused at or below 1 eV.
std::function<StatRecord(const StatRecord&)> set_energy(double value) {
    return [value](const StatRecord& current) {
        if (!(value > 1.0))
            throw std::invalid_argument("energy");
        StatRecord next = current;
        next.energy = value;
        return next;
    };
}

struct StatusHolderChange : ::testing::Test {
    StatusHolder status;
    Recorder first, second;
    void SetUp() override {
        status.record.energy = 3e9;
        status.add_listener(&first);
        status.add_listener(&second);
    }
};

TEST_F(StatusHolderChange, ReachesEveryListenerInOrder) {
    status.change(set_energy(6e9));
    EXPECT_EQ(status.record.energy, 6e9);
    EXPECT_EQ(first.taken, std::vector<double>{6e9});
    EXPECT_EQ(second.taken, std::vector<double>{6e9});
}

TEST_F(StatusHolderChange, AListenerThatCannotBeReadyStopsItForAll) {
    // The first is made ready before the second refuses: neither takes the change.
    second.refuse = true;
    EXPECT_THROW(status.change(set_energy(6e9)), std::runtime_error);
    EXPECT_EQ(status.record.energy, 3e9);
    EXPECT_TRUE(first.taken.empty());
    EXPECT_TRUE(second.taken.empty());
}

TEST_F(StatusHolderChange, ARefusedRecordWaitsForNoListener) {
    bool held = false;
    first.during_hold = [&] { held = true; };
    EXPECT_THROW(status.change(set_energy(0.0)), std::invalid_argument);
    EXPECT_FALSE(held);
    EXPECT_EQ(status.record.energy, 3e9);
}

TEST_F(StatusHolderChange, AListenerRegisteredMeanwhileTakesItToo) {
    // A lattice built while the change waited for the first one.
    Recorder late;
    first.during_hold = [&] { status.add_listener(&late); };
    status.change(set_energy(6e9));
    EXPECT_EQ(late.taken, std::vector<double>{6e9});
    EXPECT_EQ(second.taken, std::vector<double>{6e9});
}

TEST_F(StatusHolderChange, AChangeMadeMeanwhileIsKept) {
    // Another change (of dp0) completes while this one waits for the second listener: the new
    // record is made from the record as it is then, so both changes stay.
    second.during_hold = [&] {
        second.during_hold = nullptr;
        status.change([](const StatRecord& current) {
            StatRecord next = current;
            next.dp0 = 1e-3;
            return next;
        });
    };
    status.change(set_energy(6e9));
    EXPECT_EQ(status.record.energy, 6e9);
    EXPECT_EQ(status.record.dp0, 1e-3);
    EXPECT_EQ(first.taken, (std::vector<double>{3e9, 6e9}));
}

} // namespace
} // namespace zolvex::siblings
