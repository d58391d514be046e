// The device's message pages, byte for byte as the server builds them: a paragraph with the
// message, and for respond_refer a Back button to a path.
const HEAD = "<html><head><meta name='viewport' content='width=device-width, initial-scale=1'>" +
  "<meta charset='UTF-8'></head><body><p>";

export const respond = (message) => `${HEAD}${message}</p></body></html>`;

export const respond_refer = (message, target) =>
  `${HEAD}${message}</p><input type='button' onclick="location.href='${target}' " value='Back'></input></body></html>`;

// As answered by the route: status 200, Content-Type without charset.
export const page = (body) => ({ status: 200, contentType: 'text/html', body });
export const plain = (status, body) => ({ status, contentType: 'text/plain; charset=utf-8', body });
