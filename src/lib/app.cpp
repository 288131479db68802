#include "lib/app.h"

namespace quorvy {

int run(int, char**) { return 0; }

}  // namespace quorvy
