#include "frame_splitter.h"
#include "support/sim_process.h"

#include <gtest/gtest.h>

namespace vantor::test {
namespace {

using sim::FrameKind;

struct SplitCase {
    const char *name;
    Bytes input;
    FrameKind kind;
    size_t length;
};

void PrintTo(const SplitCase &c, std::ostream *os) { *os << c.name; }

class FindFrame : public testing::TestWithParam<SplitCase> {};

TEST_P(FindFrame, FindsTheFrameAtTheStart) {
    const SplitCase &c = GetParam();
    const sim::FrameMatch match = sim::FindFrame(c.input.data(), c.input.size());
    EXPECT_EQ(match.kind, c.kind);
    EXPECT_EQ(match.length, c.length);
}

// The longest sum frame: 234 value bytes, length byte 0 for 256.
Bytes LongestSumFrame() { return SumFrame({1, 1, 3, 0, 117, Bytes(234, 0xAB), 0}); }

const Bytes kSumRead = FromHex("16 00 00 00 01 00 03 00 00 00 64 00 0A 00 00 00 00 00 00 00 00 88");

const Bytes kSumLikeCrc =
    FromHex("17 01 01 01 94 00 00 00 00 00 05 00 01 00 00 00 00 00 00 00 00 01 B5");

// Requests from station 0 (broadcast) and 22 on begin like a sum frame.
const Bytes kBroadcastWrite = FromHex("00 06 9C B0 42 42 17 3D");
const Bytes kStation22Read = FromHex("16 04 75 41 00 01 78 F5");

INSTANTIATE_TEST_SUITE_P(
    Frames, FindFrame,
    testing::Values(
        SplitCase{"crc_read", FromHex("01 04 75 41 00 01 7B D2"), FrameKind::Crc, 8},
        SplitCase{"crc_read_then_more", FromHex("01 04 75 41 00 01 7B D2 01 04"), FrameKind::Crc,
                  8},
        SplitCase{"crc_write_multiple", FromHex("02 10 9C 5B 00 02 04 12 34 56 78 3A 56"),
                  FrameKind::Crc, 13},
        SplitCase{"crc_write_of_no_registers", FromHex("01 10 9C 51 00 00 00 C9 B0"),
                  FrameKind::Crc, 9},
        SplitCase{"sum_read", kSumRead, FrameKind::Sum, 22},
        SplitCase{
            "sum_write",
            FromHex("18 00 01 00 01 00 03 00 00 00 64 00 01 00 00 00 00 00 00 00 00 34 12 C8"),
            FrameKind::Sum, 24},
        // Request kind 4 reads like function 04 until the CRC fails.
        SplitCase{"sum_read_with_kind_like_a_function",
                  FromHex("16 04 00 00 01 00 03 00 00 00 64 00 0A 00 00 00 00 00 00 00 00 8C"),
                  FrameKind::Sum, 22},
        // Its first 8 bytes make a valid Modbus read of coils from station 23.
        SplitCase{"sum_write_whose_start_passes_for_a_crc_frame", kSumLikeCrc, FrameKind::Sum, 23},
        SplitCase{"sum_longest", LongestSumFrame(), FrameKind::Sum, 256}));

INSTANTIATE_TEST_SUITE_P(
    NoFrameYet, FindFrame,
    testing::Values(
        SplitCase{"empty", {}, FrameKind::None, 0},
        SplitCase{"crc_incomplete", FromHex("01 04 75 41 00 01 7B"), FrameKind::None, 0},
        SplitCase{"crc_bad_checksum", FromHex("01 04 75 41 00 01 7B D3"), FrameKind::None, 0},
        SplitCase{"crc_write_multiple_incomplete", FromHex("02 10 9C 5B 00 02 04 12 34 56 78 3A"),
                  FrameKind::None, 0},
        SplitCase{"sum_incomplete", Bytes(kSumRead.begin(), kSumRead.end() - 1), FrameKind::None,
                  0},
        SplitCase{"sum_bad_checksum",
                  FromHex("16 00 00 00 01 00 03 00 00 00 64 00 0A 00 00 00 00 00 00 00 00 89"),
                  FrameKind::None, 0},
        SplitCase{"unknown_function", FromHex("01 2B 0E 01 00 70 77"), FrameKind::None, 0},
        SplitCase{"broadcast_may_be_a_sum_frame_start", kBroadcastWrite, FrameKind::None, 0},
        SplitCase{"station_22_may_be_a_sum_frame_start", kStation22Read, FrameKind::None, 0}));

class AtSilence : public testing::TestWithParam<SplitCase> {};

TEST_P(AtSilence, TakesTheModbusRequestThatCame) {
    const SplitCase &c = GetParam();
    const sim::FrameMatch match = sim::FrameAtSilence(c.input.data(), c.input.size());
    EXPECT_EQ(match.kind, c.kind);
    EXPECT_EQ(match.length, c.length);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, AtSilence,
    testing::Values(
        SplitCase{"broadcast", kBroadcastWrite, FrameKind::Crc, 8},
        SplitCase{"station_22", kStation22Read, FrameKind::Crc, 8},
        SplitCase{"unknown_function_whole", FromHex("01 2B 0E 01 00 70 77"), FrameKind::Crc, 7},
        SplitCase{"bad_checksum", FromHex("01 2B 0E 01 00 70 78"), FrameKind::None, 0},
        // FF FF is the CRC of nothing: still no frame.
        SplitCase{"two_bytes", FromHex("FF FF"), FrameKind::None, 0},
        SplitCase{"incomplete", FromHex("16 04 75 41 00 01 78"), FrameKind::None, 0},
        // Requests whose header tells their length are no frame until it is
        // in, even where the last two bytes pass for the CRC of the rest: the
        // engine would take missing values from past the end.
        SplitCase{"single_write_cut_short", FromHex("01 06 00 00 00 19 48"), FrameKind::None, 0},
        SplitCase{"register_values_missing", FromHex("01 10 00 00 00 7B F6 AB E6"), FrameKind::None,
                  0},
        SplitCase{"cut_before_its_byte_count", FromHex("01 10 00 00 00 1D"), FrameKind::None, 0}));

} // namespace
} // namespace vantor::test
