// The gateway's view of the program's HTTP client (net/http.h): the same client and types,
// with redirects followed, as the gateway's requests always were.
#pragma once

#include "net/http.h"

namespace tavrune::llm {

using HeaderList = net::HeaderList;
using HttpResponse = net::Response;
using HttpReply = net::Reply;
using HttpClient = net::Client;

struct HttpRequest : net::Request {
  HttpRequest() { follow_redirects = true; }
};

}  // namespace tavrune::llm
