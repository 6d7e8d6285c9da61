#include <velonix_core.h>

#include <cstdio>

int main() {
  velonix::VelonixModule module;
  const long index = module.Queue.InsertLink("http://srv/a.htm", "http://srv/");
  std::printf("%s %ld\n", velonix::GetUrlHostName("http://srv/dir/page.htm").c_str(), index);
  return velonix::GetUrlHostName("http://srv/dir/page.htm") == "http://srv/" && index == 0 ? 0 : 1;
}
