#include "blocked/scratch.hpp"

namespace vantrel {

Scratch scratch;

}  // namespace vantrel
