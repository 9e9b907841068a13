// The MIMO receiver's peers: the same DSP stages as the Arvex kernel library (examples/mimo),
// fed the same way (mimo-send over UDP loopback), on oneTBB's flow graph or in a plain
// sequential loop, so that bench/mimo_rate.py can set them beside arvex-core.
//
//   arvex_mimo_peer --engine tbb|sequential [--preset small|large] [--frames N] [--port P]
//                   [--sockets N] [--seed N] [--frame-set N] [--exclude-frames N] [--threads N]
//
// The receiving end is Arvex's: one thread reads the sockets in turn without waiting, into
// buffers of a 16 MiB socket receive buffer each; a packet of frame --frames or later ends the
// stream. Frames are assembled in a ring of 64 (Arvex's most frames in flight); a frame the
// ring must give up, or one still incomplete at the end, is dropped.
//
//   sequential  the receiving thread decodes each frame as soon as its last packet arrives,
//               stage after stage (SequentialReceiver), while the sockets buffer what comes.
//   tbb         one multifunction_node per stage, unlimited concurrency, in a task_arena of two
//               threads (Arvex's worker and resolution thread); a stage passes a frame on when
//               its last instance ends, as the Arvex graph's counts do: FFT per packet, channel
//               estimate per pilot symbol once its M packets are in, zero-forcing weights per
//               block once every estimate is, equalisation per data symbol and block once the
//               weights and every data packet are, then the per-frame bit check.
//
// Latency is a frame's first packet received to its bit check done. Prints one line:
//   mimo-peer: engine E, frames F, completed C, dropped D, bits B, bit errors X,
//   latency p50 P µs, p99 Q µs, max M µs over S frames, R frames/s

#include <netinet/in.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/flow_graph.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "bench_stats.hpp"
#include "dsp/fft_workspace.hpp"
#include "dsp/frame_bits.hpp"
#include "dsp/mimo_config.hpp"
#include "dsp/packet.hpp"
#include "dsp/receiver_stages.hpp"
#include "dsp/sequential_receiver.hpp"

namespace {

using namespace arvex::mimo;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRing = 64;
constexpr int kSocketBufferBytes = 16 * 1024 * 1024;
// With the end marker seen, or nothing for this long after the first packet, the stream is over.
constexpr auto kIdleEnd = std::chrono::seconds(3);

struct Options {
  std::string engine;
  std::string preset = "small";
  std::uint64_t frames = 1000;
  std::uint16_t port = 47100;
  std::uint32_t sockets = 2;
  std::uint64_t seed = 1;
  std::uint64_t frame_set = 64;
  std::uint64_t exclude_frames = 100;
  unsigned threads = 2;
};

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr,
               "arvex_mimo_peer: %s\n"
               "usage: arvex_mimo_peer --engine tbb|sequential [--preset small|large] [--frames N] [--port P]\n"
               "                       [--sockets N] [--seed N] [--frame-set N] [--exclude-frames N] [--threads N]\n",
               problem.c_str());
  std::exit(2);
}

std::uint64_t to_u64(const std::string& text, const std::string& option) {
  std::size_t used = 0;
  unsigned long long value = 0;
  try {
    value = std::stoull(text, &used);
  } catch (const std::exception&) {
    usage(option + " wants a number, got '" + text + "'");
  }
  if (used != text.size() || text.front() == '-') usage(option + " wants a number, got '" + text + "'");
  return value;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) usage(arg + " needs a value");
    const std::string value = argv[++i];
    if (arg == "--engine") {
      o.engine = value;
    } else if (arg == "--preset") {
      o.preset = value;
    } else if (arg == "--frames") {
      o.frames = to_u64(value, arg);
    } else if (arg == "--port") {
      o.port = static_cast<std::uint16_t>(std::min<std::uint64_t>(to_u64(value, arg), 65535));
    } else if (arg == "--sockets") {
      o.sockets = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(to_u64(value, arg), 1, 64));
    } else if (arg == "--seed") {
      o.seed = to_u64(value, arg);
    } else if (arg == "--frame-set") {
      o.frame_set = to_u64(value, arg);
    } else if (arg == "--exclude-frames") {
      o.exclude_frames = to_u64(value, arg);
    } else if (arg == "--threads") {
      o.threads = static_cast<unsigned>(std::clamp<std::uint64_t>(to_u64(value, arg), 1, 256));
    } else {
      usage("unknown option " + arg);
    }
  }
  if (o.engine != "tbb" && o.engine != "sequential") usage("--engine is tbb or sequential");
  if (o.preset != "small" && o.preset != "large") usage("--preset is small or large");
  if (o.frames == 0 || o.frame_set == 0) usage("--frames and --frame-set must be positive");
  return o;
}

// One frame being received and decoded: every buffer its stages write, allocated once.
struct FrameState {
  explicit FrameState(const MimoConfig& c)
      : packets(std::size_t{c.packets_per_frame()} * c.packet_bytes()),
        seen(c.packets_per_frame()),
        rows(std::size_t{c.packets_per_frame()} * c.data_subcarriers),
        columns(std::size_t{c.users} * c.data_subcarriers * c.antennas),
        weights(std::size_t{c.blocks()} * weights_per_block(c)),
        labels(c.labels_per_frame()),
        pilot_pending(c.users) {}

  // Receiving.
  std::uint64_t frame = 0;
  bool in_use = false;     // receiving or decoding; the ring slot is taken
  bool held_any = false;   // `frame` names the last frame the slot held
  bool decoding = false;   // every packet arrived; the stages own it until done is set
  std::atomic<bool> done{false};
  std::uint32_t received = 0;
  Clock::time_point first_packet{};
  std::vector<std::uint8_t> packets;  // packet index p at p * packet_bytes
  std::vector<std::uint8_t> seen;

  // Decoding.
  std::vector<Sample> rows;     // [p * S + s]
  std::vector<Sample> columns;  // [(k * S + s) * M + m]
  std::vector<Sample> weights;  // block b at b * weights_per_block
  std::vector<std::uint8_t> labels;
  std::vector<std::atomic<std::uint32_t>> pilot_pending;
  std::atomic<std::uint32_t> data_pending{0};
  std::atomic<std::uint32_t> estimates_pending{0};
  std::atomic<std::uint32_t> weights_pending{0};
  std::atomic<std::uint32_t> ready_pending{0};  // the weights, and every data packet
  std::atomic<std::uint32_t> equalised_pending{0};
  std::atomic<bool> failed{false};
  std::uint64_t bit_errors = 0;
  std::uint64_t latency_ns = 0;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // The frame has all its packets; set frame.done once it is decoded and checked.
  virtual void decode(FrameState& frame) = 0;
  // Waits until every frame handed over is done.
  virtual void drain() {}
};

std::uint64_t nanos(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// The per-frame end shared by both engines: bits checked against what the sender encoded.
void check_frame(const MimoConfig& config, std::uint64_t frame_set, FrameState& f) {
  f.bit_errors = f.failed.load() ? 4 * f.labels.size() : count_bit_errors(config, f.frame % frame_set, f.labels);
  f.latency_ns = nanos(Clock::now() - f.first_packet);
  f.done.store(true, std::memory_order_release);
}

class SequentialDecoder final : public Decoder {
 public:
  SequentialDecoder(const MimoConfig& config, std::uint64_t frame_set)
      : config_(config), frame_set_(frame_set), receiver_(config), views_(config.packets_per_frame()) {}

  void decode(FrameState& f) override {
    const std::size_t bytes = config_.packet_bytes();
    for (std::size_t p = 0; p < views_.size(); ++p) views_[p] = {f.packets.data() + p * bytes, bytes};
    f.failed.store(!receiver_.receive_frame(views_, f.labels));
    check_frame(config_, frame_set_, f);
  }

 private:
  MimoConfig config_;
  std::uint64_t frame_set_;
  SequentialReceiver receiver_;
  std::vector<std::span<const std::uint8_t>> views_;
};

// A task of one stage: which frame, and which instance of the stage.
struct Job {
  FrameState* frame = nullptr;
  std::uint32_t index = 0;
};

class TbbDecoder final : public Decoder {
  using JobPort = std::tuple<Job>;
  using TwoPorts = std::tuple<Job, Job>;
  using Fft = tbb::flow::multifunction_node<Job, TwoPorts>;
  using Stage = tbb::flow::multifunction_node<Job, JobPort>;
  using Check = tbb::flow::function_node<Job>;

 public:
  TbbDecoder(const MimoConfig& config, std::uint64_t frame_set, unsigned threads)
      : config_(config),
        frame_set_(frame_set),
        // oneTBB caps its workers at the cores less one; the arena's threads are all workers.
        parallelism_(tbb::global_control::max_allowed_parallelism, threads + 1),
        arena_(static_cast<int>(threads), 0),
        workspaces_([config] {
          return FftWorkspace(config.fft_size);
        }) {
    // Built inside the arena, the graph runs its tasks there.
    arena_.execute([&] { build(); });
  }

  ~TbbDecoder() override { drain(); }

  void decode(FrameState& f) override {
    const MimoConfig& c = config_;
    for (auto& pending : f.pilot_pending) pending.store(c.antennas, std::memory_order_relaxed);
    f.data_pending.store(c.data_symbols * c.antennas, std::memory_order_relaxed);
    f.estimates_pending.store(c.users, std::memory_order_relaxed);
    f.weights_pending.store(c.blocks(), std::memory_order_relaxed);
    f.ready_pending.store(2, std::memory_order_relaxed);
    f.equalised_pending.store(c.data_symbols * c.blocks(), std::memory_order_relaxed);
    f.failed.store(false, std::memory_order_relaxed);
    for (std::uint32_t p = 0; p < c.packets_per_frame(); ++p) fft_->try_put(Job{&f, p});
  }

  void drain() override {
    arena_.execute([&] { graph_->wait_for_all(); });
  }

 private:
  void build() {
    graph_ = std::make_unique<tbb::flow::graph>();
    fft_ = std::make_unique<Fft>(*graph_, tbb::flow::unlimited, [this](const Job& job, Fft::output_ports_type& out) {
      const MimoConfig& c = config_;
      FrameState& f = *job.frame;
      const std::size_t bytes = c.packet_bytes();
      const std::span<const std::uint8_t> packet(f.packets.data() + std::size_t{job.index} * bytes, bytes);
      const std::span<Sample> row(f.rows.data() + std::size_t{job.index} * c.data_subcarriers, c.data_subcarriers);
      if (!demodulate_packet(workspaces_.local(), c, packet, row)) f.failed.store(true);
      const std::uint32_t symbol = job.index / c.antennas;
      if (symbol < c.users) {
        if (f.pilot_pending[symbol].fetch_sub(1, std::memory_order_acq_rel) == 1) std::get<0>(out).try_put(Job{&f, symbol});
      } else if (f.data_pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        release_equalisers(f, std::get<1>(out));
      }
    });
    estimate_ = std::make_unique<Stage>(*graph_, tbb::flow::unlimited, [this](const Job& job, Stage::output_ports_type& out) {
      const MimoConfig& c = config_;
      FrameState& f = *job.frame;
      AntennaRow rows[kMaxAntennas];
      for (std::uint32_t m = 0; m < c.antennas; ++m) {
        rows[m] = {f.rows.data() + (std::size_t{job.index} * c.antennas + m) * c.data_subcarriers, c.data_subcarriers};
      }
      const std::size_t length = std::size_t{c.data_subcarriers} * c.antennas;
      if (estimate_channel(c, job.index, {rows, c.antennas}, {f.columns.data() + job.index * length, length}) !=
          Status::ok) {
        f.failed.store(true);
      }
      if (f.estimates_pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        for (std::uint32_t b = 0; b < c.blocks(); ++b) std::get<0>(out).try_put(Job{&f, b});
      }
    });
    weights_ = std::make_unique<Stage>(*graph_, tbb::flow::unlimited, [this](const Job& job, Stage::output_ports_type& out) {
      const MimoConfig& c = config_;
      FrameState& f = *job.frame;
      ChannelColumn columns[kMaxUsers];
      const std::size_t length = std::size_t{c.data_subcarriers} * c.antennas;
      for (std::uint32_t k = 0; k < c.users; ++k) columns[k] = {f.columns.data() + k * length, length};
      const std::size_t per_block = weights_per_block(c);
      if (zero_forcing_weights(c, job.index, {columns, c.users}, {f.weights.data() + job.index * per_block, per_block})
              .status != Status::ok) {
        f.failed.store(true);
      }
      if (f.weights_pending.fetch_sub(1, std::memory_order_acq_rel) == 1) release_equalisers(f, std::get<0>(out));
    });
    equalise_ = std::make_unique<Stage>(*graph_, tbb::flow::unlimited, [this](const Job& job, Stage::output_ports_type& out) {
      const MimoConfig& c = config_;
      FrameState& f = *job.frame;
      const std::uint32_t d = job.index / c.blocks();
      const std::uint32_t b = job.index % c.blocks();
      AntennaRow rows[kMaxAntennas];
      for (std::uint32_t m = 0; m < c.antennas; ++m) {
        const std::size_t p = std::size_t{c.users + d} * c.antennas + m;
        rows[m] = {f.rows.data() + p * c.data_subcarriers, c.data_subcarriers};
      }
      const std::size_t per_block = weights_per_block(c);
      const std::size_t labels = std::size_t{c.block_size} * c.users;
      if (equalise_and_decide(c, b, {f.weights.data() + b * per_block, per_block}, {rows, c.antennas},
                              {f.labels.data() + label_offset(c, d, b), labels}) != Status::ok) {
        f.failed.store(true);
      }
      if (f.equalised_pending.fetch_sub(1, std::memory_order_acq_rel) == 1) std::get<0>(out).try_put(Job{&f, 0});
    });
    check_ = std::make_unique<Check>(*graph_, tbb::flow::unlimited, [this](const Job& job) {
      check_frame(config_, frame_set_, *job.frame);
    });
    tbb::flow::make_edge(tbb::flow::output_port<0>(*fft_), *estimate_);
    tbb::flow::make_edge(tbb::flow::output_port<1>(*fft_), *equalise_);
    tbb::flow::make_edge(tbb::flow::output_port<0>(*estimate_), *weights_);
    tbb::flow::make_edge(tbb::flow::output_port<0>(*weights_), *equalise_);
    tbb::flow::make_edge(tbb::flow::output_port<0>(*equalise_), *check_);
  }

  // The weights and the data packets are both in: every (data symbol, block) can be equalised.
  template <class Port>
  void release_equalisers(FrameState& f, Port& port) {
    if (f.ready_pending.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    for (std::uint32_t j = 0; j < config_.data_symbols * config_.blocks(); ++j) port.try_put(Job{&f, j});
  }

  MimoConfig config_;
  std::uint64_t frame_set_;
  tbb::global_control parallelism_;
  tbb::task_arena arena_;
  tbb::enumerable_thread_specific<FftWorkspace> workspaces_;
  std::unique_ptr<tbb::flow::graph> graph_;
  std::unique_ptr<Fft> fft_;
  std::unique_ptr<Stage> estimate_;
  std::unique_ptr<Stage> weights_;
  std::unique_ptr<Stage> equalise_;
  std::unique_ptr<Check> check_;
};

class UdpSockets {
 public:
  UdpSockets(std::uint16_t port, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
      fds_.push_back(fd);
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(static_cast<std::uint16_t>(port + i));
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        throw std::runtime_error("bind port " + std::to_string(port + i) + ": " + std::strerror(errno));
      }
    }
  }
  ~UdpSockets() {
    for (const int fd : fds_) ::close(fd);
  }
  UdpSockets(const UdpSockets&) = delete;
  UdpSockets& operator=(const UdpSockets&) = delete;
  const std::vector<int>& fds() const { return fds_; }

 private:
  std::vector<int> fds_;
};

struct Totals {
  std::uint64_t completed = 0;
  std::uint64_t dropped = 0;
  std::uint64_t bit_errors = 0;
  std::vector<std::uint64_t> latency_ns;  // frames past --exclude-frames
  Clock::time_point first_done{};
  Clock::time_point last_done{};
  std::uint64_t done_count = 0;
};

class Run {
 public:
  Run(const Options& o, const MimoConfig& config, Decoder& decoder) : o_(o), config_(config), decoder_(decoder) {
    ring_.reserve(kRing);
    for (std::size_t i = 0; i < kRing; ++i) ring_.push_back(std::make_unique<FrameState>(config));
  }

  Totals receive(const UdpSockets& sockets) {
    const std::size_t bytes = config_.packet_bytes();
    std::vector<std::uint8_t> buffer(bytes + 1);
    std::vector<pollfd> readable;
    for (const int fd : sockets.fds()) readable.push_back(pollfd{fd, POLLIN, 0});
    bool ended = false;
    std::size_t empty_passes = 0;
    Clock::time_point last_packet = Clock::now();
    bool any = false;
    // After the end marker, two passes that find every socket empty: what was sent is in.
    std::size_t quiet_passes_after_end = 0;
    while (true) {
      collect_done();
      bool got = false;
      for (const int fd : sockets.fds()) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0) continue;
        if (static_cast<std::size_t>(n) != bytes) continue;
        got = true;
        any = true;
        last_packet = Clock::now();
        const PacketParse parsed = parse_packet(config_, {buffer.data(), bytes});
        if (!parsed) continue;
        if (parsed.header.frame >= o_.frames) {
          ended = true;
          continue;
        }
        admit(parsed.header, buffer.data(), last_packet);
      }
      if (got) {
        empty_passes = 0;
        continue;
      }
      if (ended && ++quiet_passes_after_end >= 2) break;
      if (any && Clock::now() - last_packet > kIdleEnd) break;
      if (++empty_passes > 16) {
        (void)::poll(readable.data(), readable.size(), 1);
        empty_passes = 0;
      }
    }
    decoder_.drain();
    collect_done();
    for (auto& slot : ring_) {
      if (slot->in_use) drop(*slot);
    }
    totals_.dropped += o_.frames - std::min(o_.frames, totals_.completed + totals_.dropped);
    return std::move(totals_);
  }

 private:
  void admit(const MimoPacketHeader& header, const std::uint8_t* data, Clock::time_point at) {
    FrameState& slot = *ring_[header.frame % kRing];
    const bool current = slot.in_use && slot.frame == header.frame;
    if (!current && slot.held_any && header.frame <= slot.frame) return;  // late: its frame has ended
    if (slot.in_use && !current) {
      if (slot.decoding) return;  // a whole ring of frames is being decoded: this packet is lost
      drop(slot);                 // the stream has gone a whole ring past it
    }
    if (!slot.in_use) {
      slot.in_use = true;
      slot.held_any = true;
      slot.frame = header.frame;
      slot.received = 0;
      slot.first_packet = at;
      std::fill(slot.seen.begin(), slot.seen.end(), 0);
    }
    if (slot.decoding || slot.seen[header.index] != 0) return;
    slot.seen[header.index] = 1;
    const std::size_t bytes = config_.packet_bytes();
    std::memcpy(slot.packets.data() + std::size_t{header.index} * bytes, data, bytes);
    if (++slot.received == config_.packets_per_frame()) {
      slot.decoding = true;
      slot.done.store(false, std::memory_order_relaxed);
      decoder_.decode(slot);
    }
  }

  void drop(FrameState& slot) {
    slot.in_use = false;
    slot.decoding = false;
    ++totals_.dropped;
  }

  void collect_done() {
    for (auto& slot : ring_) {
      FrameState& f = *slot;
      if (!f.decoding || !f.done.load(std::memory_order_acquire)) continue;
      f.decoding = false;
      f.in_use = false;
      ++totals_.completed;
      totals_.bit_errors += f.bit_errors;
      if (f.frame >= o_.exclude_frames) totals_.latency_ns.push_back(f.latency_ns);
      const Clock::time_point now = Clock::now();
      if (totals_.done_count++ == 0) totals_.first_done = now;
      totals_.last_done = now;
    }
  }

  const Options& o_;
  MimoConfig config_;
  Decoder& decoder_;
  std::vector<std::unique_ptr<FrameState>> ring_;
  Totals totals_;
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  MimoConfig config = o.preset == "large" ? MimoConfig::large() : MimoConfig::small();
  config.seed = o.seed;
  try {
    const UdpSockets sockets(o.port, o.sockets);
    std::unique_ptr<Decoder> decoder;
    if (o.engine == "tbb") {
      decoder = std::make_unique<TbbDecoder>(config, o.frame_set, o.threads);
    } else {
      decoder = std::make_unique<SequentialDecoder>(config, o.frame_set);
    }
    std::fprintf(stderr, "arvex_mimo_peer: listening on ports %u..%u\n", static_cast<unsigned>(o.port),
                 static_cast<unsigned>(o.port + o.sockets - 1));
    Run run(o, config, *decoder);
    const Totals t = run.receive(sockets);
    const double span_s = std::chrono::duration<double>(t.last_done - t.first_done).count();
    const double rate = t.done_count > 1 && span_s > 0 ? static_cast<double>(t.done_count - 1) / span_s : 0.0;
    std::printf(
        "mimo-peer: engine %s, frames %llu, completed %llu, dropped %llu, bits %llu, bit errors %llu, latency p50 "
        "%.0f µs, p99 %.0f µs, max %.0f µs over %zu frames, %.0f frames/s\n",
        o.engine.c_str(), static_cast<unsigned long long>(o.frames), static_cast<unsigned long long>(t.completed),
        static_cast<unsigned long long>(t.dropped),
        static_cast<unsigned long long>(t.completed * config.bits_per_frame()),
        static_cast<unsigned long long>(t.bit_errors), arvex::bench::percentile(t.latency_ns, 0.5) / 1e3,
        arvex::bench::percentile(t.latency_ns, 0.99) / 1e3, arvex::bench::percentile(t.latency_ns, 1.0) / 1e3,
        t.latency_ns.size(), rate);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "arvex_mimo_peer: %s\n", e.what());
    return 1;
  }
}
