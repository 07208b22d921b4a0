// Training prints its progress; a benchmark's own output stays readable when
// the progress goes to /dev/null for the lifetime of one of these.
#pragma once

#include "qorv/core/writes/quiet_output.hpp"

using QuietStdout = qorv::core::QuietStdout;
