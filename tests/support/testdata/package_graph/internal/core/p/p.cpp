namespace strovia::p {
int Use() { return internal::Base(); }
}  // namespace strovia::p
