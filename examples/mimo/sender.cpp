// mimo-send: the users' uplink as UDP datagrams, one per antenna and OFDM symbol.
//
// Generating a frame costs more than decoding it, so the sender generates --frame-set distinct
// frames (ids 0 .. set-1) up front, on several threads, and sends frame f as frame f mod set
// with f written into each packet's header: the bits of frame f are those of frame f mod set,
// which is what the receiver's check regenerates (the run object's frame set must match).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dsp/channel.hpp"
#include "dsp/mimo_config.hpp"
#include "dsp/transmitter.hpp"

namespace {

using arvex::mimo::MimoConfig;

// Settings of one sender run; frame_set must equal the receiver's run option, since the receiver
// regenerates the bits of frame f from f mod frame_set.
struct Options {
  std::string preset = "small";
  double snr_db = 30.0;
  std::uint64_t seed = 1;
  std::uint64_t frames = 1000;
  double rate = 0.0;  // frames per second, 0: as fast as possible
  std::uint16_t port = 47100;
  std::uint32_t sockets = 1;
  std::uint32_t frame_set = 64;
  std::string address = "127.0.0.1";
  unsigned threads = 0;  // 0: the machine's cores
  // A frame id and a packet index within that frame; that one packet is skipped once, and when
  // empty every packet is sent.
  std::optional<std::pair<std::uint64_t, std::uint32_t>> drop;
};

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr,
               "mimo-send: %s\n"
               "usage: mimo-send [--preset small|large] [--snr DB] [--seed N] [--frames N] [--rate FRAMES_PER_S]\n"
               "                 [--port P] [--sockets N] [--address IP] [--frame-set N] [--threads N]\n"
               "                 [--drop-packet FRAME:INDEX]\n",
               problem.c_str());
  std::exit(2);
}

// Accepts only text that std::stoull consumes whole; the leading '-' test rejects negatives, which
// stoull would otherwise wrap to huge values. Empty or non-numeric text makes stoull throw, which
// lands in usage as well: "12x" stops with used == 2.
std::uint64_t to_u64(const std::string& text, const std::string& option) {
  try {
    std::size_t used = 0;
    const unsigned long long value = std::stoull(text, &used);
    if (used == text.size() && text[0] != '-') return value;
  } catch (const std::exception&) {
  }
  usage("bad value '" + text + "' for " + option);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Every option takes a value, so an option given last without one stops here.
    if (i + 1 >= argc) usage("missing value for " + arg);
    const std::string value = argv[++i];
    if (arg == "--preset") {
      o.preset = value;
    } else if (arg == "--snr") {
      // std::atof gives 0 for unreadable text, so such input is taken as 0 dB rather than refused.
      o.snr_db = std::atof(value.c_str());
    } else if (arg == "--seed") {
      o.seed = to_u64(value, arg);
    } else if (arg == "--frames") {
      o.frames = to_u64(value, arg);
    } else if (arg == "--rate") {
      o.rate = std::atof(value.c_str());
    } else if (arg == "--port") {
      const std::uint64_t port = to_u64(value, arg);
      if (port == 0 || port > 65535) usage("bad port " + value);
      o.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--sockets") {
      // Out-of-range counts are clamped rather than refused: sockets to 1..64, frame set to
      // 1..2^20, threads to at most 256 (0 still means the cores).
      o.sockets = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(to_u64(value, arg), 1, 64));
    } else if (arg == "--frame-set") {
      o.frame_set = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(to_u64(value, arg), 1, 1u << 20));
    } else if (arg == "--threads") {
      o.threads = static_cast<unsigned>(std::min<std::uint64_t>(to_u64(value, arg), 256));
    } else if (arg == "--address") {
      o.address = value;
    } else if (arg == "--drop-packet") {
      const auto colon = value.find(':');
      if (colon == std::string::npos) usage("--drop-packet takes FRAME:INDEX");
      // "5:3" drops packet 3 of frame 5; the index is cut to 32 bits.
      o.drop.emplace(to_u64(value.substr(0, colon), arg),
                     static_cast<std::uint32_t>(to_u64(value.substr(colon + 1), arg)));
    } else {
      usage("unknown option " + arg);
    }
  }
  return o;
}

// The preset supplies the sizes, then the command line's SNR and seed override it; validate
// returns an empty string when the result is usable.
MimoConfig config_of(const Options& o) {
  MimoConfig config;
  if (o.preset == "small") {
    config = MimoConfig::small();
  } else if (o.preset == "large") {
    config = MimoConfig::large();
  } else {
    usage("unknown preset " + o.preset);
  }
  config.snr_db = o.snr_db;
  config.seed = o.seed;
  if (const std::string problem = arvex::mimo::validate(config); !problem.empty()) usage(problem);
  return config;
}

// Frames 0 .. set-1, each thread generating every n-th one with its own generator.
std::vector<std::vector<std::uint8_t>> generate_set(const MimoConfig& config, std::uint32_t set, unsigned threads) {
  // One channel from the seed serves every thread read-only, while each thread builds its own
  // generator. Thread t fills frames t, t+threads, ...; with 3 threads and a set of 8, thread 0
  // makes 0, 3 and 6, so no two threads touch the same buffer.
  const arvex::mimo::Channel channel = arvex::mimo::Channel::random(config, config.seed);
  std::vector<std::vector<std::uint8_t>> frames(set);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      arvex::mimo::FrameGenerator generator(config, channel);
      for (std::uint32_t f = t; f < set; f += threads) {
        frames[f].resize(generator.frame_bytes());
        generator.generate(f, frames[f]);
      }
    });
  }
  for (auto& thread : pool) thread.join();
  return frames;
}

class Socket {
 public:
  // fd_ stays negative when the socket cannot be made; main checks it before sending.
  Socket() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

void put_frame_id(std::uint8_t* packet, std::uint64_t frame) {
  // The frame id goes little-endian into the first eight bytes: frame 258 becomes 02 01 00 00 00
  // 00 00 00.
  for (int i = 0; i < 8; ++i) packet[i] = static_cast<std::uint8_t>(frame >> (8 * i));
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const MimoConfig config = config_of(o);
  const unsigned threads =
      o.threads != 0 ? o.threads : std::max(1u, std::min(std::thread::hardware_concurrency(), o.frame_set));

  const auto generation_start = std::chrono::steady_clock::now();
  std::vector<std::vector<std::uint8_t>> frames = generate_set(config, o.frame_set, threads);
  const double generation_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - generation_start).count();

  const Socket udp;
  const int fd = udp.fd();
  if (fd < 0) {
    std::perror("mimo-send: socket");
    return 1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (::inet_pton(AF_INET, o.address.c_str(), &to.sin_addr) != 1) usage("bad address " + o.address);

  // A frame buffer holds its packets back to back, packet i starting at i * bytes.
  const std::uint32_t packets = config.packets_per_frame();
  const std::size_t bytes = config.packet_bytes();
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::uint64_t sent = 0;
  for (std::uint64_t f = 0; f < o.frames; ++f) {
    // Frame f reuses buffer f mod set, and each packet's header is rewritten with f just before
    // sending.
    std::vector<std::uint8_t>& frame = frames[f % o.frame_set];
    for (std::uint32_t i = 0; i < packets; ++i) {
      // A dropped packet is neither sent nor counted in sent.
      if (o.drop && o.drop->first == f && o.drop->second == i) continue;
      if (o.rate > 0) {
        // Paced per packet, so that a large frame does not arrive as one burst.
        const double due_s = (static_cast<double>(f) + static_cast<double>(i) / packets) / o.rate;
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(due_s)));
      }
      std::uint8_t* packet = frame.data() + std::size_t{i} * bytes;
      put_frame_id(packet, f);
      // Packets spread over consecutive ports: with port 47100 and 4 sockets, packet 6 goes to
      // 47102.
      to.sin_port = htons(static_cast<std::uint16_t>(o.port + i % o.sockets));
      // EINTR, ENOBUFS and EAGAIN are treated as momentary: the same packet is retried after a
      // yield, and any other error ends the run with status 1.
      while (::sendto(fd, packet, bytes, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
        if (errno != EINTR && errno != ENOBUFS && errno != EAGAIN) {
          std::perror("mimo-send: sendto");
          return 1;
        }
        std::this_thread::yield();
      }
      ++sent;
    }
  }
  const double send_s = std::chrono::duration<double>(Clock::now() - start).count();
  // The rate prints as 0 when the send took no measurable time, avoiding a division by zero.
  std::printf("mimo-send: %llu frames (%llu packets of %zu bytes) in %.3f s, %.0f frames/s; %u distinct frames "
              "generated in %.3f s\n",
              static_cast<unsigned long long>(o.frames), static_cast<unsigned long long>(sent), bytes, send_s,
              send_s > 0 ? static_cast<double>(o.frames) / send_s : 0.0, o.frame_set, generation_s);
  return 0;
}
