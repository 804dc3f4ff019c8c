// Usage: event_holder NAME
// Creates or opens the named event NAME, writes "held" or "exists" and a line end to standard
// output, and then sleeps until it is killed.
#include <stdio.h>
#include <unistd.h>

#include "platform/named_event.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  platform::Error error = platform::Error::kOther;
  auto event = platform::NamedEvent::Create(argv[1], false, &error);
  if (!event) return 1;
  printf("%s\n", error == platform::Error::kAlreadyExists ? "exists" : "held");
  fflush(stdout);
  for (;;) pause();
}
