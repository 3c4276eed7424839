// The error types of src/common as the network library names them.
#pragma once

#include "common/error.h"

namespace quorvane::net {

using quorvane::Error;
using quorvane::ErrorKind;
using quorvane::fail;
using quorvane::failf;
using quorvane::Result;
using quorvane::Status;

}  // namespace quorvane::net
