#pragma once
// The framework plugin commands that the windows may call.
namespace pellix {

struct CommandPermissions {};

}  // namespace pellix
