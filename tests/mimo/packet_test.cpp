// The packet header: written and read back, read by Arvex's own header kernels, and refused
// when it does not belong to a frame of the configuration.

#include "dsp/packet.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "kernels/builtin_kernels.hpp"

namespace arvex::mimo {
namespace {

// Tests the MIMO packet header. make_header sets the index to symbol * antennas + antenna, and
// write_header stores the header at the front of the packet. parse_packet reads the header back
// and checks it against the configuration. call wraps a packet as a byte CmTypes and runs one
// builtin kernel on it, so the test can confirm that those kernels read the same frame id and
// index that write_header stored. The refusal cases each break one property (size, symbol,
// antenna, or index consistency) and expect the matching status.
CmTypes call(KernelFn kernel, const std::vector<std::uint8_t>& packet) {
  const CmTypes arg = CmTypes::make_bytes(packet);
  CmTypes result;
  kernel(&arg, 1, &result);
  return result;
}

TEST(MimoPacketTest, HeaderRoundTripsAndArvexReadsFrameAndIndex) {
  struct Case {
    const char* name;
    MimoConfig config;
    std::uint64_t frame;
    std::uint32_t symbol;
    std::uint32_t antenna;
  };
  const MimoConfig small = MimoConfig::small();
  const MimoConfig large = MimoConfig::large();
  // The cases cover the first and last packet of a small frame, a frame id with a distinct value
  // in every byte so a byte-order slip would show, and the all-ones id.
  const Case cases[] = {
      {"first packet", small, 0, 0, 0},
      {"last packet", small, 1, small.symbols() - 1, small.antennas - 1},
      {"large frame id", large, 0x0102030405060708ULL, 9, 17},
      {"largest frame id, last packet", large, ~0ULL, large.symbols() - 1, large.antennas - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MimoPacketHeader header = make_header(c.config, c.frame, c.symbol, c.antenna);
    // For the last small packet this gives (symbols - 1) * antennas + antennas - 1, which equals
    // symbols * antennas - 1.
    EXPECT_EQ(header.index, c.symbol * c.config.antennas + c.antenna);
    std::vector<std::uint8_t> packet(c.config.packet_bytes());
    ASSERT_TRUE(write_header(header, packet));

    const PacketParse parse = parse_packet(c.config, packet);
    EXPECT_EQ(parse.status, Status::ok);
    EXPECT_EQ(parse.header, header);
    EXPECT_EQ(call(frame_id_u64le_kernel, packet), CmTypes::make_u64(c.frame));
    // Both kernels return a u64 CmTypes, so the 32-bit index is compared after widening.
    EXPECT_EQ(call(packet_index_u32le_kernel, packet), CmTypes::make_u64(header.index));
  }
}

TEST(MimoPacketTest, RefusesWhatIsNotAPacketOfTheFrame) {
  const MimoConfig config = MimoConfig::small();
  // packet_of lets the index be set independently of symbol and antenna, so inconsistent headers
  // can be built.
  const auto packet_of = [&](std::uint32_t symbol, std::uint32_t antenna, std::uint32_t index) {
    std::vector<std::uint8_t> packet(config.packet_bytes());
    MimoPacketHeader header = make_header(config, 5, symbol, antenna);
    header.index = index;
    write_header(header, packet);
    return packet;
  };
  const auto resized = [&](std::size_t size) {
    // The packet starts as valid (symbol 1, antenna 1, index M + 1), so only its size is wrong.
    std::vector<std::uint8_t> packet = packet_of(1, 1, config.antennas + 1);
    packet.resize(size);
    return packet;
  };
  const std::uint32_t m = config.antennas;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    Status status;
  };
  // In each range case the index is kept consistent, so only the intended check fails. Example:
  // antenna m at symbol 0 gives 0 * m + m. For symbol 2 and antenna 3 the consistent index would
  // be 2 * m + 3, so 2 * m + 4 must fail as a mismatch.
  const Case cases[] = {
      {"empty", {}, Status::packet_too_short},
      {"header only", resized(kHeaderBytes), Status::packet_too_short},
      {"one sample byte short", resized(config.packet_bytes() - 1), Status::packet_too_short},
      {"one byte long", resized(config.packet_bytes() + 1), Status::packet_too_long},
      {"symbol past the frame", packet_of(config.symbols(), 0, config.symbols() * m),
       Status::symbol_out_of_range},
      {"largest symbol", packet_of(0xFFFF, 0, 0), Status::symbol_out_of_range},
      {"antenna past the array", packet_of(0, m, m), Status::antenna_out_of_range},
      {"index of another packet", packet_of(2, 3, 2 * m + 4), Status::index_mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_packet(config, c.packet).status, c.status);
  }

  // The buffer is one byte short of a header. Filling it with 0xAB makes any partial write visible
  // after write_header refuses it.
  std::vector<std::uint8_t> too_short(kHeaderBytes - 1, 0xAB);
  EXPECT_FALSE(write_header(make_header(config, 1, 0, 0), too_short));
  EXPECT_EQ(too_short, std::vector<std::uint8_t>(kHeaderBytes - 1, 0xAB)) << "nothing written";
}

}  // namespace
}  // namespace arvex::mimo
