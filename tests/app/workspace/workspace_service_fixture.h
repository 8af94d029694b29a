// The fixture of the workspace service's tests, one type for every source of the program (a test
// suite has one fixture class).
#pragma once

#include "tests/app/workspace/registry_fixture.h"

namespace kelvane::workspace::testing {

class WorkspaceServiceTest : public RegistryTest {};

}  // namespace kelvane::workspace::testing
