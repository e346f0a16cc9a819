// A reporting endpoint on 127.0.0.1 that records what the agent posts and
// answers with the status the test chooses.
import http from 'node:http';

export async function startReportServer() {
  const received = [];
  const server = http.createServer((request, response) => {
    let body = '';
    request.setEncoding('utf8');
    request.on('data', (chunk) => (body += chunk));
    request.on('end', () => {
      received.push({ method: request.method, url: request.url, headers: request.headers, body });
      response.statusCode = receiver.status;
      response.end();
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const receiver = {
    status: 204,
    received,
    url: `http://127.0.0.1:${server.address().port}/api/ram/report`,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
  return receiver;
}
