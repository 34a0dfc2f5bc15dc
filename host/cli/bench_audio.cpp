/*
 * Counts the Opus packets and bytes that captured sound gives over a set time. bench_audio() is a
 * coroutine that takes blocks from the source's queue; system_bench_audio() runs it on its own
 * thread, because the caller's thread is busy with the pictures meanwhile. `start` and `join`
 * share one Run, whose result is read only after the thread has been joined, so it needs no lock.
 */
#include "host/cli/bench_audio.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <thread>

#include "host/audio/opus_encoder.h"

namespace qs::host::cli {

Task<Result<AudioTally>> bench_audio(audio::AudioCapture source, std::uint64_t seconds, Clock& clock) {
  auto encoder = audio::OpusEncoder::create();
  if (!encoder) co_return fail(encoder.error());
  const Instant deadline = deadline_after(clock.now(), seconds);
  AudioTally tally{0, 0};
  for (;;) {
    audio::Received got = co_await source.queue.recv(deadline);
    // No block means the time is up or the queue has ended; both finish the count normally.
    if (!got.block) break;
    std::vector<audio::OpusPacket> packets;
    auto encoded = encoder->encode(got.block->samples, packets);
    for (const auto& p : packets) {
      ++tally.first;
      tally.second += p.data.size();
    }
    if (!encoded) co_return fail(encoded.error());
  }
  co_return tally;
}

BenchAudio system_bench_audio(audio::AudioContext ctx) {
  struct Run {
    std::thread thread;
    std::optional<Result<Result<AudioTally>>> result;
  };
  auto run = std::make_shared<Run>();
  BenchAudio out;
  out.start = [ctx, run](std::uint64_t seconds) {
    auto source = audio::start_capture(ctx);
    if (!source) return false;
    run->thread = std::thread([ctx, run, seconds, source = std::move(*source)]() mutable {
      boost::asio::io_context io;
      auto task = bench_audio(std::move(source), seconds, ctx.time());
      boost::asio::co_spawn(io, std::move(task), [run](std::exception_ptr e, Result<AudioTally> r) {
        if (e) {
          run->result = fail("the sound measurement ended abnormally");
        } else {
          run->result = Result<Result<AudioTally>>(std::move(r));
        }
      });
      // Returns once the coroutine has ended and the handler above has stored its result.
      io.run();
    });
    return true;
  };
  out.join = [run]() -> Result<Result<AudioTally>> {
    if (run->thread.joinable()) run->thread.join();
    // Also the answer when `start` was not called or found no source.
    if (!run->result) return fail("the sound measurement ended abnormally");
    // Moves the result out, so `join` is meant to be called once.
    return std::move(*run->result);
  };
  return out;
}

}  // namespace qs::host::cli
