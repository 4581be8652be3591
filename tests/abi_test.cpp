// The C interface: its types, and the exports called from a C translation unit.
#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "qor_aux.h"

extern "C" int qor_c_entries_answer_one(void);
extern "C" int qor_c_rsi_needs_init(void);
extern "C" int qor_c_rsi_many_runs(void);
extern "C" int qor_c_vexa_needs_init(void);
extern "C" int qor_c_vexa_many_runs(void);
extern "C" int qor_c_empty_slot_projects_zero(void);
extern "C" int qor_c_reporter_round_trip(void);

static_assert(sizeof(Cell) == 8 && alignof(Cell) == 1);
static_assert(std::is_trivially_copyable_v<Cell>);

// The load record has no padding, so every compiler lays it out alike.
static_assert(offsetof(QorLoadFailure, kind) == 2 * sizeof(const char*));
static_assert(offsetof(QorLoadFailure, detail) == 2 * sizeof(const char*) + 4 * sizeof(int32_t));
static_assert(sizeof(QorLoadFailure) == offsetof(QorLoadFailure, detail) + QOR_LOAD_DETAIL_SIZE);

TEST(Abi, EntriesAnswerOneFromC) { EXPECT_EQ(qor_c_entries_answer_one(), 1); }

TEST(Abi, RsiNeedsItsInitialisationFromC) { EXPECT_EQ(qor_c_rsi_needs_init(), 1); }

TEST(Abi, RsiManySeriesFromC) { EXPECT_EQ(qor_c_rsi_many_runs(), 1); }

TEST(Abi, ProjectorCallsFromC) {
    EXPECT_EQ(qor_c_empty_slot_projects_zero(), 1);
    EXPECT_EQ(qor_c_reporter_round_trip(), 1);
}

TEST(Abi, LoadAndUnloadEntriesSucceed) {
    EXPECT_EQ(LIBMAIN(1, 2, 3, "command line"), 1);
    EXPECT_EQ(WEP(0), 1);
    EXPECT_EQ(WEP(-1), 1);  // the exit code is ignored
}

TEST(Abi, VexaFromCIsNotReadyUntilInitialised) { EXPECT_EQ(qor_c_vexa_needs_init(), 1); }

TEST(Abi, VexaManySeriesFromC) { EXPECT_EQ(qor_c_vexa_many_runs(), 1); }
