#pragma once
// CEventOwner: base of everything that receives pushed HTTP requests (the Uniview client).
// An owner answers to one sender address, its key (dotted IPv4 text, the form in which the
// listener reports senders), and wants to be reached at the URLs of its list, each of the form
// "http://+:PORT/PATH" (UTF-8 text).
//
// Threads: the owner's own thread fills the key and the URL list before CEventServer::AddOwner
// and may change them only while the owner is not registered; the server keeps its own copy of
// both from AddOwner to RemoveOwner. OnHttpEvent runs on a listener thread with the server lock
// held, so an owner must only queue work there and return.
// Ownership: the server never owns an owner; an owner must be removed (RemoveOwner) before it
// is destroyed while a server exists.

#include <string>
#include <utility>
#include <vector>

class CEventOwner {
 public:
  CEventOwner() = default;
  virtual ~CEventOwner();
  CEventOwner(const CEventOwner&) = delete;
  CEventOwner& operator=(const CEventOwner&) = delete;

  // One answered request from this owner's sender under one of its URLs: the raw URL (request
  // target) and the body, both as received. The base ignores both; the result is not used.
  virtual int OnHttpEvent(std::string rawUrl, std::string body);

  const std::string& Key() const { return m_key; }
  void SetKey(std::string key) { m_key = std::move(key); }

  const std::vector<std::string>& Urls() const { return m_urls; }
  void AddUrl(std::string url) { m_urls.push_back(std::move(url)); }
  void ClearUrls() { m_urls.clear(); }

 private:
  std::string m_key;
  std::vector<std::string> m_urls;
};
