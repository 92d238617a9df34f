#pragma once
namespace pellix {

// Starts the windowed application and runs its event loop on the calling thread.
void run(int argc, char** argv);

}  // namespace pellix
