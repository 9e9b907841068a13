/*
 * Writes and reads the 16-byte little-endian packet header and derives the sample scale that the
 * transmitter and demodulator share. make_header computes the packet index from symbol and
 * antenna, write_header stores the fields, and parse_packet reads them back and rejects a packet
 * whose length, symbol, antenna or index disagrees with the config.
 */
#include "dsp/packet.hpp"

#include <cmath>

namespace arvex::mimo {

namespace {

// Byte by byte, so that the layout does not depend on the host's byte order.
template <class Int>
void put_le(std::uint8_t* out, Int value) noexcept {
  // Byte i holds bits 8i..8i+7, so the u32 0x01020304 is stored as 04 03 02 01.
  for (std::size_t i = 0; i < sizeof(Int); ++i)
    out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

template <class Int>
Int get_le(const std::uint8_t* in) noexcept {
  Int value = 0;
  for (std::size_t i = 0; i < sizeof(Int); ++i)
    value = static_cast<Int>(value | static_cast<Int>(Int{in[i]} << (8 * i)));
  return value;
}

}  // namespace

float time_scale(const MimoConfig& config) noexcept {
  // The inverse FFT of S subcarriers each of power K has power S * K per complex sample.
  return static_cast<float>(
      kRmsCounts * std::sqrt(2.0 / (static_cast<double>(config.data_subcarriers) * config.users)));
}

MimoPacketHeader make_header(const MimoConfig& config, std::uint64_t frame, std::uint32_t symbol,
                             std::uint32_t antenna) noexcept {
  // With M=8, symbol 5 at antenna 3 gets index 43; symbol and antenna are narrowed to u16.
  return {frame, symbol * config.antennas + antenna, static_cast<std::uint16_t>(symbol),
          static_cast<std::uint16_t>(antenna)};
}

bool write_header(const MimoPacketHeader& header, std::span<std::uint8_t> packet) noexcept {
  if (packet.size() < kHeaderBytes) return false;
  put_le(packet.data(), header.frame);
  put_le(packet.data() + 8, header.index);
  put_le(packet.data() + 12, header.symbol);
  put_le(packet.data() + 14, header.antenna);
  return true;
}

PacketParse parse_packet(const MimoConfig& config, std::span<const std::uint8_t> packet) noexcept {
  PacketParse parse;
  // The length must match exactly before any header byte is read, so on a length fault the
  // returned header is all zero.
  if (packet.size() < config.packet_bytes()) {
    parse.status = Status::packet_too_short;
    return parse;
  }
  if (packet.size() > config.packet_bytes()) {
    parse.status = Status::packet_too_long;
    return parse;
  }
  MimoPacketHeader& h = parse.header;
  h.frame = get_le<std::uint64_t>(packet.data());
  h.index = get_le<std::uint32_t>(packet.data() + 8);
  h.symbol = get_le<std::uint16_t>(packet.data() + 12);
  h.antenna = get_le<std::uint16_t>(packet.data() + 14);
  // On a range or index fault the header is still returned as read, so a caller can report which
  // index it carried.
  if (h.symbol >= config.symbols()) {
    parse.status = Status::symbol_out_of_range;
  } else if (h.antenna >= config.antennas) {
    parse.status = Status::antenna_out_of_range;
  } else if (h.index != std::uint32_t{h.symbol} * config.antennas + h.antenna) {
    parse.status = Status::index_mismatch;
  }
  return parse;
}

}  // namespace arvex::mimo
