// The fio jobs that come closest to kestrum's tests, for a reader who wants
// to check our figures with fio: command lines or one job file, with the
// places where the two methods differ as comments. Nothing here runs fio
// or touches the file system.
#ifndef KESTRUM_HOST_FORMATS_FIO_JOBS_H_
#define KESTRUM_HOST_FORMATS_FIO_JOBS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/io_host.h"
#include "model/plan.h"

namespace kcli {

// "commands": one fio command line per test; "jobfile": one job file whose
// sections run one after the other.
enum class FioForm { commands, jobfile };

// "commands" and "jobfile"; nullopt for anything else.
std::optional<FioForm> parse_fio_form(std::string_view text);

// What the jobs reproduce: the run's directory (absolute), file size, time
// per test and the tests, and the machine the run meets there.
struct FioSettings {
  std::string dir;
  RunPlan plan;  // its runs are left out: each job runs once
  // The huge pages and the device's direct-I/O unit as they stand now
  // (read_io_host); nullopt where they are not known (a page rendered from
  // a saved document): the jobs then give fio huge-page buffers as the
  // library asks for them, and say what the kernel's pool needs.
  std::optional<IoHost> host;
};

// The text to print: a comment block, then per selected test, in run order,
// its differences as comments and its command line (each argument quoted
// for a POSIX shell where it needs it) or its job-file section. The jobs
// use the test file's own name in `dir`: by its absolute path, or, for a
// directory whose name fio cannot take ('#' or ';' end an option's value,
// a job file expands "${...}"), by its bare name after a `cd` into `dir`.
std::string fio_jobs(const FioSettings& s, FioForm form);

}  // namespace kcli

#endif  // KESTRUM_HOST_FORMATS_FIO_JOBS_H_
