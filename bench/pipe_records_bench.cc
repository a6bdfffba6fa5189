// Cost of turning the pipe records into their wire form and back, paid once
// per step start and once per monitor tick for every running step.
#include <benchmark/benchmark.h>

#include "protocol/pipe_records.h"

namespace vx::protocol {
namespace {

// Sets typical short values; a field not set here keeps the default of StepStartRecord.
StepStartRecord TypicalStartRecord() {
  StepStartRecord record;
  record.show_mode = 7;
  record.buff_width = 120;
  record.buff_height = 800;
  record.task_no = 12;
  record.step_no = 3;
  record.cpu_priority = 22;
  record.user_name = "alice";
  record.domain = "$LOCALS$";
  record.task_name = "Nightly export of the ledger";
  record.sub_time = "2024-01-02 03:04:05";
  record.work_dir = "/srv/ledger";
  record.output_file = "/var/lib/vxserv/queue/$LOCALS$/alice/Nightly/000012/Step3.txt";
  record.user_folder = "/var/lib/vxserv/queue/$LOCALS$/alice/";
  record.task_id = "000012";
  record.max_rc = 4;
  record.sbs = 2048;
  record.msfs = 1048576;
  record.mls = 256;
  record.os_kind = 6;
  // Two command lines in one string, parted by CR LF with none after the last.
  record.command_text = "export --all\r\ncompress out.csv";
  return record;
}

void BM_StartRecordEncodeDecode(benchmark::State& state) {
  // Built before the loop, so that filling the strings is not timed.
  const StepStartRecord record = TypicalStartRecord();
  for (auto _ : state) {
    // Each iteration encodes afresh and decodes those bytes, so the reported time is the sum of
    // both directions.
    const StartRecordBytes bytes = Encode(record);
    DecodedStartRecord decoded = DecodeStartRecord(bytes);
    // Nothing else reads the result; without this the compiler could drop the decoding.
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_StartRecordEncodeDecode);

void BM_StatusEncodeDecode(benchmark::State& state) {
  PipeStatus status;
  // Times are in 100-ns units: 15,000,000 is 1.5 s of kernel time, and the 42,000,000 below 4.2 s
  // of user time.
  status.kernel_time = 15'000'000;
  status.user_time = 42'000'000;
  status.mem_kb = 20480;
  // The field holds a scaled count, so 1234 operations are multiplied by kCountScale.
  status.io_count = 1234 * kCountScale;
  status.status_text = "1";
  status.wait_code = 258;
  status.run_mark = "+";
  status.started = 1;
  status.phase = RunnerPhase::kStepRunning;
  for (auto _ : state) {
    const StatusBytes bytes = Encode(status);
    DecodedStatus decoded = DecodeStatus(bytes);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_StatusEncodeDecode);

}  // namespace
}  // namespace vx::protocol
