// Consumes one /run stream of `tvr serve` with the eventsource-client package and prints
// each event's data on a line of its own, ending with "[DONE]".
//   node consume.mjs URL BODY_JSON [HEADERS_JSON]
// Exit status: 0 after "[DONE]", 2 when no "[DONE]" came within 60 s, 3 on a bad answer.
import {createEventSource} from 'eventsource-client'

const [url, body, headers] = process.argv.slice(2)
const timer = setTimeout(() => {
  console.error('timed out waiting for [DONE]')
  process.exit(2)
}, 60000)

const es = createEventSource({
  url,
  method: 'POST',
  body,
  headers: {'Content-Type': 'application/json', ...(headers ? JSON.parse(headers) : {})},
  onMessage: ({data}) => {
    process.stdout.write(data + '\n')
    if (data === '[DONE]') {
      // The server ends the response after the end frame; without close the client would
      // reconnect and start another run.
      es.close()
      clearTimeout(timer)
    }
  },
  onScheduleReconnect: () => {
    console.error('stream ended before [DONE]')
    es.close()
    process.exit(3)
  },
})
