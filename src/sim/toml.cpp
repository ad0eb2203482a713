// The TOML reader's implementation, for the machine-file loader and whatever else reads TOML.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
