/*
 * Default Options take the server and bundle locations from the BRANNIX_DEFAULT_ constants; every
 * other field keeps its initialiser.
 */
#include "options.hpp"

namespace brannix {

Options Options::defaults() {
  Options options;
  options.server = BRANNIX_DEFAULT_SERVER;
  options.bundle_bucket = BRANNIX_DEFAULT_BUNDLE_BUCKET;
  options.bundle_url = BRANNIX_DEFAULT_BUNDLE_URL;
  return options;
}

}  // namespace brannix
