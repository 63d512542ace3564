// A statically linked program at fixed addresses (not a PIE): what the
// static program test tells the shipped one apart from.
int main() {
  return 0;
}
