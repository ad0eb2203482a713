// The NV engine's command handler.
#pragma once

int zephlow(int argc, char** argv);
